// A node script of tests/fakes run as a child process for the C++ tests: its
// standard input and output are pipes of ours. Closing our end of its input
// tells the script to stop; the destructor does that and waits for it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvory::testing_support {

class NodeChild {
 public:
  // Starts `node tests/fakes/<script> <argument>`.
  NodeChild(const std::string& script, const std::string& argument) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string path = std::string(KELVORY_SOURCE_DIR) + "/tests/fakes/" + script;
      ::execlp("node", "node", path.c_str(), argument.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~NodeChild() {
    if (to_) std::fclose(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (from_) std::fclose(from_);
  }
  NodeChild(const NodeChild&) = delete;
  NodeChild& operator=(const NodeChild&) = delete;

  // Writes `line` and a newline to the script's input.
  void write_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }

  // The next line the script printed, newline included; empty at its end.
  std::string read_line() {
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, from_);
    std::string line = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    std::free(buffer);
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace kelvory::testing_support
