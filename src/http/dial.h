#pragma once
// Opening outbound connections. A transport's dialer decides where its
// connections go; the default one connects to the host and port of the URL.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/fd.h"

namespace lumaq::http {

using Dialer = std::function<Result<Fd>(const Context&)>;

// A TCP connection to host:port (numeric addresses and names), within the
// context's deadline and cancellation.
Result<Fd> dialTcp(std::string_view host, uint16_t port, const Context& ctx);

}  // namespace lumaq::http
