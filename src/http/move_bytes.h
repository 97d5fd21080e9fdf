#pragma once
// A body of known length moved from one connection to another as it comes,
// by the platform's spool (without a copy through our memory where it can;
// a short body through a buffer on the stack), with one cancellation guard
// for the whole and no allocation per piece.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/conn.h"

namespace lumaq::http {

// What a failure of `from` (an early end, a read error, a stall while only
// it was awaited) is wrapped in, so that a caller can tell whose fault it was.
inline constexpr std::string_view kSenderFailed = "the sending side failed";
// Whether moveBytes failed through `from`.
inline bool sendersFault(const Error& e) { return e.text().starts_with(kSenderFailed); }

// Exactly n bytes, waiting as either side needs; an end of `from` before
// them is an error, and so is a wait longer than `stall` (when given) with
// nothing moved. A cancellation of the context shuts both connections.
Status moveBytes(Conn& from, Conn& to, uint64_t n, const Context& ctx,
                 std::optional<std::chrono::milliseconds> stall = std::nullopt);

}  // namespace lumaq::http
