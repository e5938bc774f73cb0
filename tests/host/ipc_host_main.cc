// kelvory-ipc-host: the real back end (setup_app_state, the registered
// states, dispatch_command and the command bodies) without a window, driven
// over a line protocol on stdin/stdout. The page's browser tests and the
// acceptance checks talk to it in place of the GTK shell.
//
//   kelvory-ipc-host --data-dir DIR [--config NAME=VALUE]...
//   kelvory-ipc-host --page-policy
//
// --page-policy writes one JSON line with what the window serves the page
// under and exits 0: {"appId","version","pageFiles":[...],"csp" (the policy
// without the digests of the shell's own scripts),"answerOrigin" (the origin
// the window's page fetches answers from, which the policy lets it reach),
// "contentTypes":{".html":...},"headers":{...}}. The browser tests serve ui/
// by it.
//
// DIR is the program's folder (DIR/data.json). A failed setup writes the
// start-up error line to stderr and exits 0, as the application does.
// Otherwise stdout gets {"ready":true}, and then every stdin line is one of
//   {"id":N,"cmd":"get_state","args":{...}}    a command call ("args" may be left out)
//   {"control":"dialog","answer":"/path"}      queues the next file dialog's answer
//   {"control":"dialog","answer":null}         ... a cancelled one
//   {"control":"opener-fails"}                 the next open fails
// Each call gets one line, {"id":N,"ok":true,"value":V} or
// {"id":N,"ok":false,"error":"text"}, where N is the call's "id" as sent
// (null when it had none); task commands may answer out of order. A file
// dialog with no queued answer is cancelled. The opener writes
// {"event":"open","url":"..."} instead of launching a browser, and a request to
// focus the window "main" is the line {"event":"focus"}. `--config
// signin_timeout_ms=N` shortens the Microsoft sign-in's wait, `--config
// tls_roots=FILE` adds trusted roots (both for tests only). A line that
// is no request gets an error answer and the host goes on. At the end of
// stdin the host waits for every call still in flight, then exits 0.
//
// The reading thread stands in for the UI thread: in-place commands run on
// it one at a time, tasks on the worker pool. Every output line is written
// whole under one lock, so lines of different threads never interleave.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command/build_info.h"
#include "command/call.h"
#include "command/command.h"
#include "command/config.h"
#include "command/shell.h"
#include "command/state_registry.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "main/dispatch.h"
#include "main/setup.h"
#include "platform/page_policy.h"
#include "platform/shell.h"
#include "platform/thread_pool.h"

namespace kelvory {
namespace {

// stdout, one whole line at a time.
class LineWriter {
 public:
  // `text` ends with its "\n".
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Counts the calls that have not answered yet, so the end of input can wait for them.
class InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) drained_.notify_all();
  }
  void wait_drained() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  size_t count_ = 0;
};

// The line ends with "\n"; a large answer's text is copied once, into it.
std::string answer_line(const json::Value& id, CommandResult result) {
  // Members in the order the protocol shows them: id, ok, then value or error.
  std::string value = result ? json::into_text(std::move(*result)) : json::to_string(json::Value(result.error()));
  std::string text;
  text.reserve(value.size() + 48);
  text.append("{\"id\":").append(json::to_string(id));
  text.append(result ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":").append(value).append("}\n");
  return text;
}

// Answers one call with one line. A command that drops its responder
// without settling it still gets an answer, so the end of input never waits
// forever on a call that can no longer answer.
class HostResponder final : public Responder {
 public:
  HostResponder(json::Value id, LineWriter& out, InFlight& in_flight)
      : id_(std::move(id)), out_(out), in_flight_(in_flight) {
    in_flight_.begin();
  }
  ~HostResponder() override {
    if (!settled_) settle(std::unexpected(std::string("The command ended without answering.")));
  }

  void settle(CommandResult result) override {
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
    }
    out_.line(answer_line(id_, std::move(result)));
    in_flight_.end();
  }

 private:
  json::Value id_;
  LineWriter& out_;
  InFlight& in_flight_;
  std::mutex mutex_;
  bool settled_ = false;  // guarded by mutex_
};

class HostShell final : public Shell {
 public:
  HostShell(Config config, LineWriter& out) : config_(std::move(config)), out_(out) {}

  StateRegistry& states() override { return states_; }
  const Config& config() const override { return config_; }
  void spawn(std::function<void()> job) override { pool_.spawn(std::move(job)); }
  void spawn_blocking(std::function<void()> job) override { pool_.spawn_blocking(std::move(job)); }

  std::expected<void, std::string> open_url(const std::string& url) override {
    {
      std::lock_guard lock(mutex_);
      if (opener_fails_) {
        opener_fails_ = false;
        return std::unexpected(std::string("The opener was told to fail."));
      }
    }
    out_.line(json::to_string(json::Value(json::Object{{"event", "open"}, {"url", url}})) + "\n");
    return {};
  }

  std::optional<std::filesystem::path> save_dialog(const std::string&, const std::string&) override {
    return next_dialog_answer();
  }
  std::optional<std::filesystem::path> open_dialog(const std::string&) override { return next_dialog_answer(); }

  // There is no window: a focus request (the import preview's) is reported instead.
  void focus_main_window(bool) override { out_.line("{\"event\":\"focus\"}\n"); }

  void queue_dialog_answer(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(std::move(answer));
  }
  void fail_next_open() {
    std::lock_guard lock(mutex_);
    opener_fails_ = true;
  }

 private:
  std::optional<std::filesystem::path> next_dialog_answer() {
    std::lock_guard lock(mutex_);
    if (dialog_answers_.empty()) return std::nullopt;
    auto answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return answer;
  }

  StateRegistry states_;
  Config config_;
  LineWriter& out_;
  std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> dialog_answers_;  // guarded by mutex_
  bool opener_fails_ = false;                                        // guarded by mutex_
  // Last, so it is destroyed first: its destructor waits for the tasks,
  // which use everything above.
  platform::ThreadPool pool_;
};

// A line that is no request: answered with its "id" when it has one.
void refuse_line(LineWriter& out, const json::Value& id, std::string message) {
  out.line(answer_line(id, std::unexpected(std::move(message))));
}

void handle_control(HostShell& shell, LineWriter& out, const json::Value& request, const json::Value& id) {
  const json::Value& control = *request.find("control");
  if (control.is_string() && control.as_string() == "dialog") {
    const json::Value* answer = request.find("answer");
    if (answer && answer->is_null()) return shell.queue_dialog_answer(std::nullopt);
    if (answer && answer->is_string()) return shell.queue_dialog_answer(std::filesystem::path(answer->as_string()));
    return refuse_line(out, id, "A dialog control needs \"answer\": a path or null.");
  }
  if (control.is_string() && control.as_string() == "opener-fails") return shell.fail_next_open();
  refuse_line(out, id, "Unknown control " + json::to_string(control) + ".");
}

void handle_line(HostShell& shell, LineWriter& out, InFlight& in_flight, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines carry nothing
  auto request = json::parse(line);
  if (!request) return refuse_line(out, nullptr, "Bad request line: " + request.error());
  if (!request->is_object()) return refuse_line(out, nullptr, "Bad request line: not an object.");
  const json::Value* id_member = request->find("id");
  json::Value id = id_member ? *id_member : json::Value(nullptr);
  if (request->find("control")) return handle_control(shell, out, *request, id);

  const json::Value* cmd = request->find("cmd");
  if (!cmd || !cmd->is_string()) return refuse_line(out, id, "Bad request line: \"cmd\" must be a string.");
  const json::Value* args = request->find("args");

  Call call{cmd->as_string(), args ? *args : json::Value(json::Object{}),
            std::make_shared<HostResponder>(std::move(id), out, in_flight)};
  if (!dispatch_command(shell, call)) {
    call.responder->settle(std::unexpected(unknown_command_message(call.name)));
  }
}

struct Options {
  std::filesystem::path data_dir;
  Config config;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  bool have_data_dir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--data-dir" || arg == "--config") && i + 1 == argc) {
      return std::unexpected(std::string(arg) + " needs a value");
    }
    if (arg == "--data-dir") {
      options.data_dir = argv[++i];
      have_data_dir = true;
    } else if (arg == "--config") {
      std::string_view setting = argv[++i];
      size_t equals = setting.find('=');
      if (equals == std::string_view::npos) return std::unexpected("--config takes NAME=VALUE, not " + std::string(setting));
      if (!options.config.set(setting.substr(0, equals), std::string(setting.substr(equals + 1)))) {
        return std::unexpected("unknown configuration value " + std::string(setting.substr(0, equals)));
      }
    } else {
      return std::unexpected("unknown argument " + std::string(arg));
    }
  }
  if (!have_data_dir || options.data_dir.empty()) return std::unexpected(std::string("--data-dir DIR is required"));
  return options;
}

std::string page_policy_line() {
  json::Array pages;
  for (std::string_view page : build_info::kPageFiles) pages.emplace_back(std::string(page));
  json::Object types;
  for (const auto& [extension, type] : platform::kContentTypes) types.emplace(std::string(extension), std::string(type));
  return json::to_string(json::Value(json::Object{
      {"appId", std::string(build_info::kAppId)},
      {"version", std::string(build_info::kVersion)},
      {"pageFiles", std::move(pages)},
      {"csp", platform::content_security_policy({})},
      {"answerOrigin", std::string(platform::kIpcOrigin)},
      {"contentTypes", std::move(types)},
      {"headers", json::Object{{std::string(platform::kNoSniff.first), std::string(platform::kNoSniff.second)}}},
  }));
}

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--page-policy") {
    std::string line = page_policy_line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "kelvory-ipc-host: %s\nusage: kelvory-ipc-host --data-dir DIR [--config NAME=VALUE]...\n"
                 "       kelvory-ipc-host --page-policy\n",
                 options.error().c_str());
    return 2;
  }
  LineWriter out;
  InFlight in_flight;
  HostShell shell(std::move(options->config), out);
  std::expected<void, std::string> setup;
  try {
    setup = setup_app_state(shell.states(), options->data_dir);
  } catch (...) {
    setup = std::unexpected(std::string(platform::kSetupThrew));
  }
  if (!setup) {
    std::string text = "Kelvory startup error: " + setup.error() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
  }
  out.line("{\"ready\":true}\n");
  for (std::string line; std::getline(std::cin, line);) {
    // As in the window: nothing a line's handling throws ends the host.
    try {
      handle_line(shell, out, in_flight, line);
    } catch (...) {
      refuse_line(out, nullptr, std::string(commands::kUnexpectedFailure));
    }
  }
  in_flight.wait_drained();
  return 0;
}

}  // namespace
}  // namespace kelvory

int main(int argc, char** argv) { return kelvory::run(argc, argv); }
