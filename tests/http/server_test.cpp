#include "http/server.h"

#include <gtest/gtest.h>

#include <future>

#include "http/client.h"
#include "http/respond.h"
#include "http/running_server.h"

namespace lumaq::http {
namespace {

void hello(Request&, ResponseWriter& w) {
  w.header().set(bhttp::field::content_type, "text/plain");
  (void)w.write("hello");
}

TEST(Server, HeaderTimeoutClosesASlowClient) {
  RunningServer s(hello, ServerOptions{.headerTimeout = std::chrono::milliseconds(100)});
  Conn c = rawConnect(s.port());
  ASSERT_TRUE(c.writeAll("GET / HTTP/1.1\r\nHost: x\r\n", Context()));
  // The header never ends: the server gives up and closes without an answer.
  EXPECT_EQ(readToEnd(c), "");
}

TEST(Server, IdleKeepAliveConnectionHasNoHeaderLimit) {
  RunningServer s(hello, ServerOptions{.headerTimeout = std::chrono::milliseconds(50)});
  Conn c = rawConnect(s.port());
  ASSERT_TRUE(c.writeAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
  ASSERT_TRUE(readUntil(c, "hello").ends_with("hello"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // idle, past the header limit
  ASSERT_TRUE(c.writeAll("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Context()));
  EXPECT_NE(readToEnd(c).find("hello"), std::string::npos);
}

TEST(Server, KeepAliveAndHeadOnOneConnection) {
  RunningServer s(hello);
  std::string got = rawExchange(s.port(),
                                "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                                "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

TEST(Server, RequestBodyReadInPiecesAndUnreadBodyDrained) {
  RunningServer s([](Request& req, ResponseWriter& w) {
    if (req.path() == "/skip") return writeError(w, 200, "skipped");
    auto body = req.readUpTo(4);
    writeError(w, 200, body ? *body : body.error().text());
  });
  std::string got = rawExchange(s.port(),
                                "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                "POST /four HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                "3\r\nxyz\r\n3\r\n123\r\n0\r\n\r\n");
  EXPECT_NE(got.find("skipped\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nxyz1\n"), std::string::npos) << got;
}

TEST(Server, StreamedAnswerArrivesPieceByPiece) {
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  RunningServer s([seen](Request&, ResponseWriter& w) {
    w.header().set(bhttp::field::content_type, "text/event-stream");
    (void)w.write("data: one\n\n");
    (void)w.flush();
    // The rest waits until the client has the first event: only streaming gets it there.
    seen.wait_for(kRawLimit);
    (void)w.write("data: two\n\n");
  });
  Client client;
  auto r = client.get(s.url("/events"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->get(bhttp::field::transfer_encoding), "chunked");
  char buf[64];
  auto n = r->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");
  firstSeen.set_value();
  auto rest = r->readUpTo(100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
}

TEST(Server, CloseEndsOpenConnections) {
  RunningServer s(hello);
  Conn idle = rawConnect(s.port());
  ASSERT_TRUE(idle.writeAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
  ASSERT_TRUE(readUntil(idle, "hello").ends_with("hello"));
  s.server().close();
  EXPECT_EQ(readToEnd(idle), "");  // the kept-alive connection is closed at once
}

TEST(Server, HijackedConnectionBelongsToTheHandler) {
  RunningServer s([](Request& req, ResponseWriter&) {
    auto h = req.hijack();
    (void)h.conn->writeAll("HTTP/1.1 101 Switching Protocols\r\n\r\n" + h.buffered, req.context());
  });
  EXPECT_EQ(rawExchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nearly"),
            "HTTP/1.1 101 Switching Protocols\r\n\r\nearly");
}

TEST(Respond, PlainErrorAndJSON) {
  RunningServer s([](Request& req, ResponseWriter& w) {
    if (req.path() == "/json") return writeJSON(w, 201, boost::json::object{{"b", 1}, {"a", "x"}});
    w.header().set(bhttp::field::content_length, "999");
    writeError(w, 418, "no coffee");
  });
  Client client;
  auto e = client.get(s.url("/err"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status(), 418u);
  EXPECT_EQ(e->get(bhttp::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(e->get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(e->get(bhttp::field::content_length), "10");
  EXPECT_EQ(*e->readUpTo(100), "no coffee\n");
  auto j = client.get(s.url("/json"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status(), 201u);
  EXPECT_EQ(j->get(bhttp::field::content_type), "application/json");
  EXPECT_EQ(j->get(bhttp::field::cache_control), "no-store");
  EXPECT_EQ(*j->readUpTo(100), "{\"b\":1,\"a\":\"x\"}\n");
}

}  // namespace
}  // namespace lumaq::http
