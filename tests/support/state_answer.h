// Test helper of the store and dispatcher tests: the commands answer the
// state view as its JSON text (json::Written); a test that looks inside one
// reads the text back into a tree.
#pragma once

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/value.h"

namespace kelvory::testing_support {

// The tree of a state answer. A failure when the answer is no Written text
// or does not parse (then the tree is null).
inline json::Value answer_tree(const json::Value& answer) {
  EXPECT_TRUE(answer.is_written()) << "a state answer travels as its text";
  if (!answer.is_written()) return answer;
  auto tree = json::parse(answer.as_written().text);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error());
  return tree ? std::move(*tree) : json::Value();
}

}  // namespace kelvory::testing_support
