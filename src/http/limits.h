#pragma once
// The bounds of the local server, in one place. They are roomy enough that
// the window (a few dozen parallel requests, long event streams and
// WebSockets) never meets them, and tight enough that no other local
// process can use up the program's threads, descriptors or memory.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumaq::http::limits {

using namespace std::chrono_literals;

// What Beast's fields can hold of one field name or value; longer ones throw.
inline constexpr size_t kFieldBytes = 65533;

// A request's header (request line and every field). Below kFieldBytes, so
// that no single field, and no header joined from the request's fields,
// can be longer than the fields can hold.
inline constexpr uint32_t kRequestHeaderBytes = 60 * 1024;
static_assert(kRequestHeaderBytes < kFieldBytes);

// Connections served at once: one thread and one descriptor each. A quarter
// of the common desktop limit of 1,024 descriptors, so the tunnel, the log
// and the window's own files always have theirs.
inline constexpr int kConnections = 256;

// Of those, connections on which no request has shown the session cookie
// yet. When they are all taken, one of them goes to make room: the oldest
// that has sent nothing of a request, so a flood of strangers can neither
// keep the window's next connection out nor cut one that sent its header.
inline constexpr int kUnprovenConnections = 64;

// For a request's header, from the connection or the request's first byte.
inline constexpr std::chrono::milliseconds kHeaderTimeout = 10s;

// An idle keep-alive connection waiting for its next request. The window's
// connections are rarely idle that long, and a browser opens a new one when
// it finds its kept connection closed.
inline constexpr std::chrono::milliseconds kIdleTimeout = 120s;

// A request body that sends nothing for this long ends its connection.
inline constexpr std::chrono::milliseconds kBodyStall = 30s;

// Pauses after an accept that failed for want of descriptors or memory:
// doubling from the first to the last.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst = 5ms;
inline constexpr std::chrono::milliseconds kAcceptBackoffLast = 1s;

}  // namespace lumaq::http::limits
