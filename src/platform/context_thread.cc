// A job on a POSIX thread with a stack of a chosen size; thread names.
#include "platform/context_thread.h"

#include <pthread.h>

#include <cstring>

namespace kelvory::platform {

namespace {

struct Job {
  const std::function<void()>* run;
  JobEnd end = JobEnd::Threw;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    (*job->run)();
    job->end = JobEnd::Returned;
  } catch (...) {
    job->end = JobEnd::Threw;  // an abnormal end: the caller is told, nothing escapes the thread
  }
  return nullptr;
}

}  // namespace

std::expected<JobEnd, std::string> run_on_thread(size_t stack_bytes, const std::function<void()>& run) {
  const std::string cannot_start =
      "unable to create thread with " + std::to_string(stack_bytes / (1024 * 1024)) + "MiB stack: ";
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return std::unexpected(cannot_start + std::strerror(err));
  }
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  Job job{&run};
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(cannot_start + std::strerror(err));
  if (pthread_join(thread, nullptr) != 0) return JobEnd::Threw;
  return job.end;
}

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kelvory::platform
