// What the import takes from Microsoft Graph's To Do items: the stable ids
// of imported lists and tasks, the member readers, the Graph addresses of a
// list's tasks and a task's checklist, and the mapping of one Graph task
// (with its checklist items) to an ImportedTask.
//
// Plain functions over JSON values and addresses: no I/O, thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "microsoft/imported.h"
#include "platform/url.h"

namespace kelvory::microsoft {

// "ms-<kind>-" and 64 hex digits of SHA-256 over the parts, each preceded by
// its length in bytes as 8 bytes, most significant first. The kind ("list"
// or "task") is not hashed. A list: {its Graph id}; a task: {its list's
// Graph id, its Graph id}.
std::string stable_import_id(std::string_view kind, std::initializer_list<std::string_view> parts);

// The member `key` of `value` when it is a non-empty string. Failure:
// "Microsoft returned an item without <key>." (also when `value` is no object).
std::expected<std::string, std::string> graph_required_string(const json::Value& value, const std::string& key);

// The member `key` of `value` when it is a string, otherwise "".
std::string graph_optional_string(const json::Value& value, const std::string& key);

// `base` with two more path segments, each percent-encoded byte by byte
// (controls, space, DEL, non-ASCII and " # < > ? ` { } / % \), so an id
// holding "/" stays one segment; a segment that is "." or ".." is skipped.
// The base's query and fragment stay. Failure: "Invalid Graph URL."
std::expected<platform::Url, std::string> graph_child_url(const platform::Url& base, std::string_view first,
                                                          std::string_view second);

// Walks a task's checklist items one line at a time.
struct ChecklistCursor {
  const json::Array& items;
  size_t next = 0;
};

// The next step line: the item's "displayName", with "[x] " before it when
// "isChecked" is true. None when the items are exhausted or an item failed;
// the first failure ("Microsoft returned an item without displayName.") is
// stored in `failure` and nothing more is yielded.
std::optional<std::string> next_checklist_line(ChecklistCursor& cursor, std::optional<std::string>& failure);

// One Graph task read from the list `list_graph_id`, with the checklist
// items read for it. Failure: the missing-member message for "title" or a
// checklist item's "displayName".
std::expected<ImportedTask, std::string> map_graph_task(const json::Value& task, std::string_view list_graph_id,
                                                        std::string_view task_graph_id,
                                                        const json::Array& checklist_items);

}  // namespace kelvory::microsoft
