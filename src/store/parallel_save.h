// Internal to the store library: the writer save_store uses. One thread
// alone turns 100k ops into text more slowly than the disk takes them, so
// the ops of a large log are written by several of the store's worker
// threads, the bytes handed to the sink in order on the calling thread.
#pragma once

#include <expected>
#include <string>

#include "json/sink.h"
#include "store/store.h"

namespace kelvory::store {

// Writes exactly the bytes serialize_store writes, piece by piece into
// `sink`; a small log on this thread alone. Failure: the sink's error.
// What a worker throws is thrown here once every worker has stopped.
std::expected<void, std::string> write_store_document(const Store& store, json::Sink& sink);

}  // namespace kelvory::store
