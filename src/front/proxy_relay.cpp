#include "front/proxy_relay.h"

#include <array>
#include <thread>
#include <vector>

#include "base/log.h"
#include "front/proxy_rewrite.h"
#include "http/move_bytes.h"

namespace lumaq::front {
namespace {

constexpr size_t kRelayPiece = 32 * 1024;
// A body's piece when it cannot be moved whole: large, since each costs a
// write to the window; allocated once per answer.
constexpr size_t kBodyPiece = 256 * 1024;

// Copies one direction until it ends, then ends the other direction too.
void pipe(http::Conn& from, http::Conn& to, const std::string& early, const Context& ctx) {
  if (!early.empty() && !to.writeAll(early, ctx)) {
    ctx.cancel();
    return;
  }
  std::array<char, kRelayPiece> buf;
  for (;;) {
    auto n = from.readSome(buf, ctx);
    if (!n || *n == 0) break;
    if (!to.writeAll(std::string_view(buf.data(), *n), ctx)) break;
  }
  ctx.cancel();
}

}  // namespace

Status relayHeader(const http::Response& from, http::ResponseWriter& to) {
  boost::beast::http::fields f;
  for (const auto& field : from.header()) f.insert(field.name_string(), field.value());
  removeHopByHop(f);
  removeWindowCookie(f);
  for (const auto& field : f) to.header().insert(field.name_string(), field.value());
  to.writeHeader(from.status());
  if (f.find(boost::beast::http::field::content_length) == f.end()) return to.flush();
  return {};
}

Status relayBody(http::Response& from, http::ResponseWriter& to, const Context& ctx) {
  if (auto raw = from.rawBody(); raw && to.takesRawBody()) {
    if (auto s = to.write(raw->buffered); !s) return s;
    auto window = to.rawBody(raw->more);
    if (!window) return fail(window.error());
    if (auto s = http::moveBytes(*raw->conn, **window, raw->more, ctx); !s) return s;
    from.rawBodyMoved();
    return {};
  }
  // Streamed or chunked: each piece goes out as soon as it is read (the
  // header already went, so nothing waits for a flush).
  std::vector<char> buf(kBodyPiece);
  for (;;) {
    auto n = from.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto s = to.write(std::string_view(buf.data(), *n)); !s) return s;
  }
}

Result<std::optional<http::BodyMover>> rawRequestBody(http::Request& req, http::HangupWatch& watch,
                                                      std::optional<Error>& broken) {
  auto raw = req.rawBody();
  if (!raw) return fail(raw.error());
  if (!*raw) return std::nullopt;
  return std::optional<http::BodyMover>(
      [&req, &watch, &broken, body = **raw](http::Conn& to, const Context& ctx) -> Status {
        if (auto s = to.writeAll(body.buffered, ctx); !s) return s;
        if (auto s = http::moveBytes(*body.conn, to, body.more, ctx, body.stall); !s) {
          if (http::sendersFault(s.error())) broken = s.error();
          return s;
        }
        req.rawBodyMoved();
        watch.start(req.socket());
        return {};
      });
}

void relayBothWays(http::Conn& a, std::string fromA, http::Conn& b, std::string fromB, const Context& ctx) {
  Context both = ctx.withCancel();
  {
    std::jthread back([&] {
      try {
        pipe(b, a, fromB, both);
      } catch (const std::exception& e) {
        logf("proxy: relaying an upgraded connection: {}", e.what());
        both.cancel();
      } catch (...) {
        logf("proxy: relaying an upgraded connection: an unknown error");
        both.cancel();
      }
    });
    pipe(a, b, fromA, both);
  }
  a.shutdown();
  b.shutdown();
}

}  // namespace lumaq::front
