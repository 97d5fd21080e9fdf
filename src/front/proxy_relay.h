#pragma once
// Carrying the panel's answers back to the window as they arrive.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/hangup.h"
#include "http/message.h"
#include "http/transport.h"

namespace lumaq::front {

// The answer's status and header, less the hop-by-hop fields. An answer of
// unknown length (a stream) has its header sent at once.
Status relayHeader(const http::Response& from, http::ResponseWriter& to);

// The answer's body, passed on as it is read, so streamed answers reach the
// window while they run. A body of declared length that the window gets as
// it is moves straight between the two connections, bounded by the context.
Status relayBody(http::Response& from, http::ResponseWriter& to, const Context& ctx);

// The window's request body of declared length as a mover that writes it
// straight to the panel's connection and then starts the hang-up watch;
// nothing when the body has to be read piece by piece. A body that the
// window breaks off is kept in `broken`: the window's fault, not the panel's.
Result<std::optional<http::BodyMover>> rawRequestBody(http::Request& req, http::HangupWatch& watch,
                                                      std::optional<Error>& broken);

// Bytes in both directions between two connections, starting with what each
// side had already sent, until either side ends or the context does; then
// both connections are shut down.
void relayBothWays(http::Conn& a, std::string fromA, http::Conn& b, std::string fromB, const Context& ctx);

}  // namespace lumaq::front
