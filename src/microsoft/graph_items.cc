// Reading Graph's To Do items: stable import ids, member readers, item addresses, task mapping.
#include "microsoft/graph_items.h"

#include <cctype>

#include "platform/sha256.h"

namespace kelvory::microsoft {
namespace {

// Turns To Do items from Graph into ImportedTask values and builds the addresses for reading their
// children. map_graph_task is the centre: it hashes the ids, reads the members and walks the
// checklist through next_checklist_line. Missing required members fail the whole task, while
// optional ones fall back to empty text or false.
constexpr std::string_view kInvalidGraphUrl = "Invalid Graph URL.";
constexpr std::string_view kHtmlNote = "Original Microsoft note (HTML source):\n";

// Bytes that a Graph id may not carry raw in a path segment.
bool escaped_in_segment(unsigned char byte) {
  // Covers the controls and space at the low end, DEL and every non-ASCII byte at the high end.
  // The set below includes "%", so an id that already holds "%2F" becomes "%252F" and is not read
  // as an escape.
  if (byte <= 0x20 || byte >= 0x7f) return true;
  return std::string_view("\"#<>?`{}/%\\").find(static_cast<char>(byte)) != std::string_view::npos;
}

void append_segment(std::string& path, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Left in the path, these would be resolved as steps within it rather than as names.
  if (segment == "." || segment == "..") return;
  // A bare "/" already ends in the separator. With "/v1.0", the segment "a/b" gives "/v1.0/a%2Fb".
  if (path != "/") path.push_back('/');
  for (char c : segment) {
    // char may be signed; without the cast a byte above 0x7f could shift to a negative index into
    // kHex.
    auto byte = static_cast<unsigned char>(c);
    if (escaped_in_segment(byte)) {
      path.push_back('%');
      path.push_back(kHex[byte >> 4]);
      path.push_back(kHex[byte & 0xf]);
    } else {
      path.push_back(c);
    }
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first 10 characters of "dueDateTime"."dateTime" when they read DDDD-DD-DD.
std::string due_date(const json::Value& task) {
  const json::Value* due = task.find("dueDateTime");
  if (!due || !due->is_object()) return "";
  const json::Value* date_time = due->find("dateTime");
  if (!date_time || !date_time->is_string()) return "";
  const std::string& text = date_time->as_string();
  // Keeps the indexing below in range.
  if (text.size() < 10) return "";
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    // Tests the shape only, not the calendar: "2024-05-01T00:00:00" yields "2024-05-01", and
    // "2024-5-1T00:00" yields no date.
    if (dash ? text[i] != '-' : !is_digit(text[i])) return "";
  }
  return text.substr(0, 10);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string notes(const json::Value& task) {
  static const json::Value kNoBody;
  const json::Value* body = task.find("body");
  const json::Value& members = body ? *body : kNoBody;  // graph_optional_string reads a non-object as empty
  std::string content = graph_optional_string(members, "content");
  // The markup is kept as source under a heading line. An empty HTML body stays empty, without the
  // heading.
  if (!content.empty() && equals_ignoring_ascii_case(graph_optional_string(members, "contentType"), "html")) {
    return std::string(kHtmlNote) + content;
  }
  return content;
}

}  // namespace

// The length before each part keeps the boundaries in the hash: {"ab", "c"} and {"a", "bc"} would
// otherwise give the same id. A change to this layout changes every id, so lists and tasks
// imported earlier would no longer match.
std::string stable_import_id(std::string_view kind, std::initializer_list<std::string_view> parts) {
  platform::Sha256 digest;
  for (std::string_view part : parts) {
    char length[8];
    uint64_t size = part.size();
    // Fills from the last byte backwards: a size of 300 (0x012C) ends in the bytes 01 2C after six
    // zeros.
    for (int i = 7; i >= 0; --i, size >>= 8) length[i] = static_cast<char>(size & 0xff);
    digest.update(std::string_view(length, sizeof length));
    digest.update(part);
  }
  return "ms-" + std::string(kind) + "-" + platform::to_hex(digest.finish());
}

std::expected<std::string, std::string> graph_required_string(const json::Value& value, const std::string& key) {
  const json::Value* member = value.find(key);
  // An empty string counts as missing.
  if (!member || !member->is_string() || member->as_string().empty()) {
    return std::unexpected("Microsoft returned an item without " + key + ".");
  }
  return member->as_string();
}

std::string graph_optional_string(const json::Value& value, const std::string& key) {
  const json::Value* member = value.find(key);
  return member && member->is_string() ? member->as_string() : std::string();
}

std::expected<platform::Url, std::string> graph_child_url(const platform::Url& base, std::string_view first,
                                                          std::string_view second) {
  platform::Url child = base;
  // Only an address whose path follows "scheme:/" can take segments.
  if (child.has_opaque_path()) return std::unexpected(std::string(kInvalidGraphUrl));
  append_segment(child.path, first);
  append_segment(child.path, second);
  // Only the path of the copy was changed, so the base's query and fragment come along.
  return child;
}

std::optional<std::string> next_checklist_line(ChecklistCursor& cursor, std::optional<std::string>& failure) {
  // None means either the end or a failure, so the caller has to look at `failure` after the last
  // line.
  if (failure || cursor.next >= cursor.items.size()) return std::nullopt;
  const json::Value& item = cursor.items[cursor.next++];
  auto name = graph_required_string(item, "displayName");
  if (!name) {
    failure = std::move(name.error());
    return std::nullopt;
  }
  const json::Value* checked = item.find("isChecked");
  // Only JSON true counts; the string "true" or a missing member leaves the line unmarked.
  if (checked && checked->is_true()) return "[x] " + *name;
  return *name;
}

std::expected<ImportedTask, std::string> map_graph_task(const json::Value& task, std::string_view list_graph_id,
                                                        std::string_view task_graph_id,
                                                        const json::Array& checklist_items) {
  ImportedTask imported;
  // The list's id is part of the hash, so one task id seen in two lists gives two import ids.
  imported.id = stable_import_id("task", {list_graph_id, task_graph_id});
  auto title = graph_required_string(task, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  imported.title = std::move(*title);
  imported.due = due_date(task);
  imported.notes = notes(task);
  ChecklistCursor cursor{checklist_items};
  std::optional<std::string> failure;
  while (auto line = next_checklist_line(cursor, failure)) imported.steps.push_back(std::move(*line));
  // The loop ends the same way on failure and on exhaustion; without this check a task would be
  // returned with its steps cut short.
  if (failure) return std::unexpected(std::move(*failure));
  // Compared byte for byte; a missing or different status leaves the task open.
  imported.done = graph_optional_string(task, "status") == "completed";
  imported.important = graph_optional_string(task, "importance") == "high";
  return imported;
}

}  // namespace kelvory::microsoft
