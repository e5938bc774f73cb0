// Internal to the store library: the pieces of the document writers that
// the store document, the backup and the parallel save share.
#pragma once

#include "json/writer.h"
#include "store/store.h"

namespace kelvory::store {

// Writes the store document up to and including the "{" that opens "ops"
// (the parallel save writes the ops itself).
void write_store_head(json::Writer& writer, const Store& store);
// Writes one Op document into an open writer (the Store and backup writers
// put many Ops into one stream).
void write_op(json::Writer& writer, const Op& op);

}  // namespace kelvory::store
