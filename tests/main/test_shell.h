// A Shell for the dispatcher tests: a real state registry (filled by the
// real setup_app_state when asked), a scripted opener and scripted dialogs,
// and tasks either held in a queue until the test runs them or handed to a
// real worker pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "command/call.h"
#include "command/shell.h"
#include "platform/thread_pool.h"

namespace kelvory::testing_support {

// Records every settle() and lets a test wait for the first.
class RecordingResponder final : public Responder {
 public:
  void settle(CommandResult result) override {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    settled_.notify_all();
  }
  size_t settle_count() const {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  // The first answer, waiting for it up to `timeout`; nullopt when none came.
  std::optional<CommandResult> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    if (!settled_.wait_for(lock, timeout, [this] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  std::vector<CommandResult> results_;
};

class TestShell final : public Shell {
 public:
  enum class Tasks { Held, Pool };
  explicit TestShell(Tasks tasks = Tasks::Held) {
    if (tasks == Tasks::Pool) pool_ = std::make_unique<platform::ThreadPool>(2);
  }
  // Held tasks never run on their own; the pool finishes its tasks first.
  ~TestShell() override { pool_.reset(); }

  StateRegistry& states() override { return registry; }
  const Config& config() const override { return configuration; }

  void spawn(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    ++spawned;
    if (pool_) {
      pool_->spawn(std::move(job));
    } else {
      held_.push_back(std::move(job));
    }
  }
  // Blocking jobs get a thread of their own.
  void spawn_blocking(std::function<void()> job) override { std::thread(std::move(job)).detach(); }
  // Runs the held tasks in spawn order; answers how many ran.
  size_t run_held_tasks() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(held_);
    }
    for (auto& job : jobs) job();
    return jobs.size();
  }

  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened.push_back(url);
    if (shell_throws) throw std::runtime_error("the opener threw");
    if (opener_fails) return std::unexpected(std::string("no browser here"));
    return {};
  }

  std::optional<std::filesystem::path> save_dialog(const std::string& title, const std::string&) override {
    return dialog(title);
  }
  std::optional<std::filesystem::path> open_dialog(const std::string& title) override { return dialog(title); }
  void focus_main_window(bool) override {}

  // Makes the next dialogs wait until release_dialogs(); dialog_waiting() tells when one does.
  void hold_dialogs() {
    std::lock_guard lock(mutex_);
    dialogs_held_ = true;
  }
  void release_dialogs() {
    std::lock_guard lock(mutex_);
    dialogs_held_ = false;
    changed_.notify_all();
  }
  bool wait_for_waiting_dialog(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return dialogs_waiting_ > 0; });
  }

  StateRegistry registry;
  Config configuration;
  bool opener_fails = false;
  bool shell_throws = false;  // the opener and the dialogs throw instead of answering
  std::vector<std::string> opened;                           // guarded by mutex_ while tasks run
  std::deque<std::optional<std::filesystem::path>> answers;  // the dialogs' answers, in order
  std::vector<std::string> dialog_titles;
  size_t spawned = 0;

 private:
  std::optional<std::filesystem::path> dialog(const std::string& title) {
    std::unique_lock lock(mutex_);
    dialog_titles.push_back(title);
    if (shell_throws) throw std::runtime_error("the dialog threw");
    ++dialogs_waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !dialogs_held_; });
    --dialogs_waiting_;
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> held_;
  bool dialogs_held_ = false;
  int dialogs_waiting_ = 0;
  std::unique_ptr<platform::ThreadPool> pool_;
};

// A call with arguments written as JSON text.
inline Call make_call(std::string name, std::string_view args_json, std::shared_ptr<RecordingResponder> responder) {
  auto args = json::parse(args_json);
  if (!args) ADD_FAILURE() << "test arguments do not parse: " << args.error();
  return Call{std::move(name), args ? *args : json::Value(), std::move(responder)};
}

}  // namespace kelvory::testing_support
