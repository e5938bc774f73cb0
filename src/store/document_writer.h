// Internal to the store library: the piece of the document writers that the
// store document and the backup share.
#pragma once

#include "json/writer.h"
#include "store/store.h"

namespace kelvory::store {

// Writes one Op document into an open writer (the Store and backup writers
// put many Ops into one stream).
void write_op(json::Writer& writer, const Op& op);

}  // namespace kelvory::store
