// The application context is built on a thread of its own with a large stack,
// never on the UI thread.
#include <pthread.h>

#include <cstring>
#include <optional>

#include "platform/shell.h"

namespace kelvory::platform {

namespace {

struct Job {
  const std::function<AppContext()>* build;
  std::optional<AppContext> context;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->context = (*job->build)();
  } catch (...) {
    job->context.reset();  // an abnormal end: the caller sees no context
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> build_on_thread(size_t stack_bytes,
                                                       const std::function<AppContext()>& build,
                                                       const std::string& abnormal_end) {
  const std::string cannot_start =
      "unable to create thread with " + std::to_string(stack_bytes / (1024 * 1024)) + "MiB stack: ";
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return std::unexpected(cannot_start + std::strerror(err));
  }
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  Job job{&build, std::nullopt};
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(cannot_start + std::strerror(err));
  if (int join_err = pthread_join(thread, nullptr); join_err != 0) {
    return std::unexpected(abnormal_end);
  }
  if (!job.context) return std::unexpected(abnormal_end);
  return std::move(*job.context);
}

}  // namespace kelvory::platform

namespace kelvory::platform {

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kelvory::platform
