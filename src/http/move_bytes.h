#pragma once
// A body of known length moved from one connection to another as it comes,
// by the platform's spool (without a copy through our memory where it can),
// with one cancellation guard for the whole and no allocation per piece.
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "http/conn.h"

namespace lumaq::http {

// Exactly n bytes, waiting as either side needs; an end of `from` before
// them is an error. A cancellation of the context shuts both connections.
Status moveBytes(Conn& from, Conn& to, uint64_t n, const Context& ctx);

}  // namespace lumaq::http
