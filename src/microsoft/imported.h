// What one preview read from Microsoft To Do: the lists with their tasks, in
// the order Graph delivered them, each under its stable import id.
#pragma once

#include <string>
#include <vector>

namespace kelvory::microsoft {

struct ImportedTask {
  std::string id;     // stable import id of kind "task"
  std::string title;  // never empty
  std::string due;    // YYYY-MM-DD or empty
  std::string notes;
  std::vector<std::string> steps;
  bool done = false;
  bool important = false;

  friend bool operator==(const ImportedTask&, const ImportedTask&) = default;
};

struct ImportedList {
  std::string id;  // stable import id of kind "list"
  std::string title;
  std::vector<ImportedTask> tasks;

  friend bool operator==(const ImportedList&, const ImportedList&) = default;
};

}  // namespace kelvory::microsoft
