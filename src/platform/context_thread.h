// Threads of the start: one job on a thread of its own with a stack of a
// given size, and the name the system shows for the calling thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kelvory::platform {

// How a job run by run_on_thread ended.
enum class JobEnd {
  Returned,
  Threw,  // by an exception, which is caught and dropped
};

// Runs `job` on a new thread whose stack is `stack_bytes` large and waits
// for it. Failure: "unable to create thread with <N>MiB stack: <reason>"
// when the thread cannot be started.
std::expected<JobEnd, std::string> run_on_thread(size_t stack_bytes, const std::function<void()>& job);

// Names the calling thread (as the system shows it, at most 15 bytes).
void name_this_thread(const std::string& name);

}  // namespace kelvory::platform
