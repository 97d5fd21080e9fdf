#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/respond.h"
#include "http/running_server.h"

namespace lumaq::http {
namespace {

// Nothing is flushed, so the server knows the whole body when the handler returns and sends
// Content-Length: 5 instead of chunks.
void hello(Request&, ResponseWriter& w) {
  w.header().set(bhttp::field::content_type, "text/plain");
  (void)w.write("hello");
}

TEST(Server, HeaderTimeoutClosesASlowClient) {
  RunningServer s(hello, ServerOptions{.headerTimeout = std::chrono::milliseconds(100)});
  Conn c = rawConnect(s.port());
  // The last CRLF ends the Host field, not the header: the blank line is missing, so the server
  // keeps waiting for more.
  ASSERT_TRUE(c.writeAll("GET / HTTP/1.1\r\nHost: x\r\n", Context()));
  // The header never ends: the server gives up and closes without an answer.
  EXPECT_EQ(readToEnd(c), "");
}

// The header limit must not run between requests. If it counted from the end of the first answer,
// 200 ms of silence against a limit of 50 ms would close the connection before the second request.
TEST(Server, IdleKeepAliveConnectionHasNoHeaderLimit) {
  RunningServer s(hello, ServerOptions{.headerTimeout = std::chrono::milliseconds(50)});
  Conn c = rawConnect(s.port());
  ASSERT_TRUE(c.writeAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
  // Waiting for the complete answer makes sure that the sleep below is spent idle and not partly
  // on the first request.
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
  // The HEAD answer carries the same fields as a GET, including the length of 5, but no body. Had
  // a body been sent, the client would take "hello" for the start of the third answer. The
  // Connection field appears on the last answer, whose request asked for the close.
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

TEST(Server, RequestBodyReadInPiecesAndUnreadBodyDrained) {
  RunningServer s([](Request& req, ResponseWriter& w) {
    // This path leaves its three body bytes unread. The server has to discard them before the next
    // request, or it would parse "abcPOST /four" as the request line.
    if (req.path() == "/skip") return writeError(w, 200, "skipped");
    // The limit cuts a longer body short without an error and counts across chunks: "xyz" and
    // "123" give "xyz1".
    auto body = req.readUpTo(4);
    writeError(w, 200, body ? *body : body.error().text());
  });
  std::string got =
      rawExchange(s.port(),
                  "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                  "POST /four HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "3\r\nxyz\r\n3\r\n123\r\n0\r\n\r\n");
  EXPECT_NE(got.find("skipped\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nxyz1\n"), std::string::npos) << got;
}

TEST(Server, StreamedAnswerArrivesPieceByPiece) {
  std::promise<void> firstSeen;
  // A plain future could not be copied into the handler's capture; a shared one can. The handler's
  // wait is bounded because an assertion that fails before set_value would otherwise leave it
  // waiting.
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
  // One read can return just the first event, since the handler has not written the second yet.
  // Once the promise is set, readUpTo collects the rest up to the end of the body.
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
  // RunningServer's destructor calls close again, so a second close has to be harmless.
  s.server().close();
  EXPECT_EQ(readToEnd(idle), "");  // the kept-alive connection is closed at once
}

TEST(Server, HijackedConnectionBelongsToTheHandler) {
  RunningServer s([](Request& req, ResponseWriter&) {
    // Bytes that the server read past the header come along in h.buffered. Here that is "early",
    // which the handler sends back to show that nothing was lost. The exact comparison below also
    // shows that the server adds no answer of its own after a hijack.
    auto h = req.hijack();
    (void)h.conn->writeAll("HTTP/1.1 101 Switching Protocols\r\n\r\n" + h.buffered, req.context());
  });
  EXPECT_EQ(rawExchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nearly"),
            "HTTP/1.1 101 Switching Protocols\r\n\r\nearly");
}

TEST(Respond, PlainErrorAndJSON) {
  RunningServer s([](Request& req, ResponseWriter& w) {
    if (req.path() == "/json") return writeJSON(w, 201, boost::json::object{{"b", 1}, {"a", "x"}});
    // A length set by the handler must not survive into the error answer: "no coffee" and its
    // newline make 10 bytes, and a client told 999 would wait for the rest.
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
  // Boost.JSON keeps the order of insertion, so "b" comes before "a".
  EXPECT_EQ(*j->readUpTo(100), "{\"b\":1,\"a\":\"x\"}\n");
}

// Answers with what it saw: method, target and the body's length; a body
// that cannot be read is 400. "/trust" marks the connection as the window's,
// "/throw" and "/long-header" fail inside the handler.
void echo(Request& req, ResponseWriter& w) {
  if (req.path() == "/trust") req.trustConnection();
  if (req.path() == "/throw") throw std::runtime_error("handler gave up");
  if (req.path() == "/long-header") w.header().set("X-Long", std::string(70000, 'v'));
  auto body = req.readUpTo(1 << 20);
  // The "body: " prefix tells a failure met while reading the body from a 400 that the server
  // sends before the handler runs.
  if (!body) return writeError(w, 400, "body: " + body.error().text());
  writeError(w, 200, fmt::format("{} {} {}", req.method(), req.target(), body->size()));
}

std::string many(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// True when the server ends the connection (end of stream or reset) within
// the raw limit, having sent nothing more.
bool closedByServer(Conn& c) {
  // A single read decides: any data means that the server was still talking. A reset counts as a
  // close, because TCP may answer with one when a socket is closed with unread input. A timeout
  // means that the server left the connection open.
  Context ctx = Context().withTimeout(kRawLimit);
  char buf[256];
  auto n = c.readSome(buf, ctx);
  if (n) return *n == 0;
  return n.error().text() != kIoTimeout && !ctx.done();
}

// Polls for about ten seconds, 200 rounds of 50 ms. The check runs once more after it succeeds, so
// it must have no side effects and its condition must hold once reached.
template <class F>
bool eventually(F check) {
  for (int i = 0; i < 200 && !check(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return check();
}

TEST(Server, HostileRequests) {
  // A short header limit for the header that never ends; long enough for the rest.
  RunningServer s(echo, ServerOptions{.headerTimeout = std::chrono::seconds(2)});
  // Both prefixes stop before the blank line, so that a case can add fields and must then end the
  // header itself.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // Cases answered with 200 ask for Connection: close or use HTTP/1.0, which closes by default;
  // otherwise the exchange would wait for a timeout. For the refused ones the server has to close
  // unasked. The repeated field is 8 bytes long, so 10,000 of them make 80,000 bytes and are
  // refused, while 2,000 make 16,000 and pass.
  struct Case {
    std::string name, bytes;
    std::string status;  // the start of the answer; empty for no answer at all
    std::string body;    // found in the answer when not empty
  } cases[] = {
      {"long request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 ", ""},
      {"one field value of 65,534 bytes", get + "X-Long: " + std::string(65534, 'a') + "\r\n\r\n", "HTTP/1.1 431 ", ""},
      {"one field name of 65,534 bytes", get + std::string(65534, 'n') + ": v\r\n\r\n", "HTTP/1.1 431 ", ""},
      {"10,000 fields", get + many("X-A: b\r\n", 10000) + "\r\n", "HTTP/1.1 431 ", ""},
      // Aligned so that Beast takes the fields a read at a time, never seeing more than its limit unparsed.
      {"10,000 fields after a cookie",
       get + "Cookie: lumaq_app=" + std::string(64, 'f') + "\r\n" + many("X-A: b\r\n", 10000) + "\r\n", "HTTP/1.1 431 ",
       ""},
      {"2,000 small fields", get + many("X-A: b\r\n", 2000) + "Connection: close\r\n\r\n", "HTTP/1.1 200 ", "GET / 0"},
      {"a cookie of 50,000 bytes", get + "Cookie: a=" + std::string(50000, 'c') + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 ", "GET / 0"},
      {"a cookie of 65,534 bytes", get + "Cookie: a=" + std::string(65534, 'c') + "\r\n\r\n", "HTTP/1.1 431 ", ""},
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"Transfer-Encoding and Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"two different Content-Lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 ", ""},
      {"two equal Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
       "HTTP/1.1 200 ", "POST / 2"},
      {"chunk size beyond 64 bits", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", "body: "},
      {"a coding after chunked",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"a coding without chunked", post + "Transfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 ", ""},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", "GET /old 0"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"two Hosts", get + "Host: y\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"absolute-form", "GET http://evil.example/a/b?c=d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 ", "GET /a/b?c=d 0"},
      {"absolute-form without a path", "GET http://evil.example HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 ", "GET / 0"},
      {"asterisk-form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"authority-form", "CONNECT evil.example:443 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"another scheme", "GET file:///etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"NUL in the path", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 31), "HTTP/1.1 400 ", ""},
      {"non-ASCII in the path", "GET /\xc3\xa9\xff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ",
       "GET /\xc3\xa9\xff 0"},
      {"a header that never ends, then the close", get + "X-A: b", "", ""},
  };
  for (const auto& c : cases) {
    std::string got = rawExchange(s.port(), c.bytes);
    // Any text starts with an empty string, so a case that expects no answer needs its own check.
    if (c.status.empty()) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << ":\n" << got.substr(0, 300);
    // Two cases put a second request where the body would be. If the server took those bytes for a
    // new request, echo would repeat the target and the word would show up in the answer.
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << c.name;
    if (!c.body.empty()) {
      // The blank line in the search ties the expected text to the start of the body, so a match
      // inside a header field does not count.
      EXPECT_NE(got.find("\r\n\r\n" + c.body), std::string::npos) << c.name << ":\n" << got.substr(0, 300);
    }
  }
  // Every connection ended with its exchange.
  EXPECT_TRUE(eventually([&] { return s.server().connections() == 0; }));
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
  RunningServer s(echo);
  std::string got = rawExchange(s.port(),
                                "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                "GET /4 HTTP/1.1\r\nHost: x\r\n\r\n");
  // Each answer names its request, so the positions give the order. The 3 after /2 shows that its
  // body was read as a body and not as the start of the next request.
  size_t one = got.find("GET /1 0\n"), two = got.find("POST /2 3\n"), three = got.find("GET /3 0\n");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  ASSERT_NE(three, std::string::npos) << got;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(got.find("/4"), std::string::npos) << "served past Connection: close";
}

TEST(Server, SlowHeaderIsCutOffWhateverItsPace) {
  RunningServer s(echo, ServerOptions{.headerTimeout = std::chrono::milliseconds(300)});
  Conn c = rawConnect(s.port());
  // One byte at a time, each well within the limit; the header as a whole is not.
  std::string header = "GET / HTTP/1.1\r\nHost: x\r\n" + many("X-A: b\r\n", 20) + "\r\n";
  bool cut = false;
  for (char ch : header) {
    if (!c.writeAll(std::string_view(&ch, 1), Context())) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Writes can still succeed for a moment after the server has closed, so the loop may miss the
  // cut. An empty read then shows that no answer was given.
  EXPECT_TRUE(cut || readToEnd(c).empty());
  EXPECT_TRUE(eventually([&] { return s.server().connections() == 0; }));
}

TEST(Server, IdleKeepAliveConnectionEnds) {
  RunningServer s(echo, ServerOptions{.idleTimeout = std::chrono::milliseconds(100)});
  Conn c = rawConnect(s.port());
  ASSERT_TRUE(c.writeAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
  // Reads up to the last bytes of the answer; any left over would make closedByServer report
  // false.
  ASSERT_NE(readUntil(c, "GET / 0\n").find("GET / 0\n"), std::string::npos);
  EXPECT_TRUE(closedByServer(c));
}

TEST(Server, StalledBodyEndsTheRequest) {
  RunningServer s(echo, ServerOptions{.bodyStall = std::chrono::milliseconds(100)});
  Conn c = rawConnect(s.port());
  // Ten bytes are announced and three sent, so the handler's read runs into the stall limit. The
  // error reaches the client as echo's 400, and the connection then ends because the rest of the
  // body never came.
  ASSERT_TRUE(c.writeAll("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", Context()));
  std::string got = readToEnd(c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_NE(got.find("body: i/o timeout\n"), std::string::npos) << got;
}

TEST(Server, HandlerFailureEndsOnlyItsConnection) {
  RunningServer s(echo);
  // Neither request asks for a close, so the exchange finishes because the server ends the
  // connection after its 500. The request to /after then shows that the server itself still runs.
  for (const char* path : {"/throw", "/long-header"}) {
    std::string got = rawExchange(s.port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500 ")) << path << ":\n" << got.substr(0, 200);
  }
  EXPECT_NE(rawExchange(s.port(), "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("GET /after 0\n"),
            std::string::npos);
}

TEST(Server, StrangersMakeRoomOldestFirstAndTheWindowKeepsItsConnections) {
  RunningServer s(echo,
                  ServerOptions{.headerTimeout = std::chrono::seconds(60), .maxConnections = 8, .maxUnproven = 2});
  Conn window = rawConnect(s.port());
  ASSERT_TRUE(window.writeAll("GET /trust HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
  // The answer proves that the connection is already trusted. Without this wait it could still
  // count as unproven and, being the oldest, be the first to go.
  ASSERT_NE(readUntil(window, "GET /trust 0\n").find("GET /trust 0\n"), std::string::npos);
  std::vector<Conn> strangers;
  for (int i = 0; i < 20; ++i) strangers.push_back(rawConnect(s.port()));
  // The oldest go first, the newest two stay.
  EXPECT_TRUE(closedByServer(strangers.front()));
  // With room for two unproven connections, strangers 18 and 19 stay, so 17 is the last to be
  // closed. Together with the window that leaves three connections, two of them unproven.
  EXPECT_TRUE(closedByServer(strangers[17]));
  EXPECT_TRUE(eventually([&] { return s.server().unproven() == 2 && s.server().connections() == 3; }));
  ASSERT_TRUE(strangers.back().writeAll("GET /new HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
  EXPECT_NE(readUntil(strangers.back(), "GET /new 0\n").find("GET /new 0\n"), std::string::npos);
  ASSERT_TRUE(window.writeAll("GET /again HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
  EXPECT_NE(readUntil(window, "GET /again 0\n").find("GET /again 0\n"), std::string::npos);
}

// A page that takes a moment, answered before the connection is trusted (as the launch is).
void slowPage(Request& req, ResponseWriter& w) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeError(w, 200, fmt::format("{} {}", req.method(), req.target()));
}

TEST(Server, AConnectionWithARequestUnderWayOutlastsIdleOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = [released](Request& req, ResponseWriter& w) {
    released.wait_for(kRawLimit);
    writeError(w, 200, fmt::format("{} {}", req.method(), req.target()));
  };
  RunningServer s(held, ServerOptions{.headerTimeout = std::chrono::seconds(60), .maxUnproven = 2});
  Conn busy = rawConnect(s.port());
  ASSERT_TRUE(busy.writeAll("GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Context()));
  std::vector<Conn> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(rawConnect(s.port()));
  // The idle ones make room, oldest first, while the request is still being served.
  EXPECT_TRUE(closedByServer(idle.front()));
  EXPECT_TRUE(closedByServer(idle[3]));
  release.set_value();
  EXPECT_NE(readToEnd(busy).find("GET /busy\n"), std::string::npos);
}

// Strangers open connections and send nothing, as fast as one thread can, while a client opens a fresh
// connection per request and sends its header at once, as the window does before it has shown the cookie.
TEST(Server, AFloodOfIdleConnectionsNeverCostsAPromptRequest) {
  constexpr int kRequests = 60;
  constexpr int kFloodMax = 200000;  // connections, and a time cap below: the flood ends either way
  constexpr size_t kFloodKept = 32;  // the flood's own ends it keeps open, the oldest closed first
  constexpr int kUnproven = 16;
  RunningServer s(slowPage, ServerOptions{.maxUnproven = kUnproven});
  std::atomic<bool> stop{false};
  std::atomic<int> flooded{0};
  std::thread flood([&] {
    std::deque<Conn> open;
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kFloodMax && !stop && SteadyClock::now() < until; ++i) {
      auto fd = dialTcp("127.0.0.1", s.port(), Context());
      if (!fd) continue;
      open.emplace_back(std::move(*fd));
      if (open.size() > kFloodKept) open.pop_front();
      ++flooded;
    }
  });
  ASSERT_TRUE(eventually([&] { return flooded > 1000; }));
  const int before = flooded;
  int failed = 0;
  for (int i = 0; i < kRequests; ++i) {
    std::string got = rawExchange(s.port(), "GET /w HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    failed += got.find("GET /w\n") == std::string::npos;
  }
  const int during = flooded - before;
  stop = true;
  flood.join();
  EXPECT_EQ(failed, 0) << "of " << kRequests << ", with " << during << " idle connections opened meanwhile";
  // The flood ran all along: many more strangers came while each request was served than the server keeps.
  EXPECT_GT(during, kRequests * kUnproven);
}

// Trusted connections are not closed to make room, so once two of them fill the cap a newcomer is
// turned away, even though the unproven limit has not been reached.
TEST(Server, ConnectionsBeyondTheCapAreClosed) {
  RunningServer s(echo, ServerOptions{.maxConnections = 2, .maxUnproven = 2});
  std::vector<Conn> trusted;
  for (int i = 0; i < 2; ++i) {
    trusted.push_back(rawConnect(s.port()));
    ASSERT_TRUE(trusted.back().writeAll("GET /trust HTTP/1.1\r\nHost: x\r\n\r\n", Context()));
    ASSERT_NE(readUntil(trusted.back(), "GET /trust 0\n").find("GET /trust 0\n"), std::string::npos);
  }
  Conn third = rawConnect(s.port());
  (void)third.writeAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n", Context());
  // The write before this may fail if the server has closed already, so its result is ignored and
  // the close is what counts.
  EXPECT_TRUE(closedByServer(third));
  trusted.front().close();
  // The slot must be free before the next client connects, or that one would be turned away too.
  EXPECT_TRUE(eventually([&] { return s.server().connections() == 1; }));
  EXPECT_NE(rawExchange(s.port(), "GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("GET /later 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lumaq::http
