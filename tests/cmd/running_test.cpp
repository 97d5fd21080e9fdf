/*
 * Checks both ends of the hand-over between two starts of the program: one publishes its address
 * and token in running.json, and a later one reads that record and posts its link there. Receiver
 * answers on a real loopback port from its own thread and keeps what it saw, while Silent accepts
 * and never replies. Except in the test of an instance still starting, hand-over tests write the
 * record by hand, so writing and sending fail separately.
 */
#include "cmd/running.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "http/server.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"
#include "support/read_text.h"

namespace lumaq::cmd {
namespace {

using namespace std::chrono_literals;

class Running : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the test goes on. Opening truncates, so a second call replaces the record.
  void record(std::string_view text) { std::ofstream(dir / "running.json", std::ios::binary) << text; }
  test::TempDir tmp{"lumaq-cmd-"};
  const std::filesystem::path& dir = tmp.path();
};

// What the running instance's route saw of one hand-over.
struct Seen {
  std::string method, target, token, body, length, type;
  bool allowedToFront = false;  // the later start had let it take the foreground by then
};

// The receiving side, answering every request with one status.
class Receiver {
 public:
  explicit Receiver(unsigned status, const std::atomic<bool>* allowed = nullptr)
      : server_([this, status, allowed](http::Request& req, http::ResponseWriter& w) {
          std::lock_guard g(mu_);
          // Sampled while the request is handled, so it shows whether the flag was set before the
          // sending.
          seen_.allowedToFront = allowed != nullptr && allowed->load();
          seen_.method = std::string(req.method());
          seen_.target = std::string(req.target());
          seen_.token = std::string(req.get("X-Forward-Token"));
          seen_.length = std::string(req.get(http::bhttp::field::content_length));
          seen_.type = std::string(req.get(http::bhttp::field::content_type));
          seen_.body = req.readUpTo(8192).value_or("");
          // The status goes out only after seen_ is filled in, so a sender that has its answer can
          // call seen() and find the whole request.
          w.writeHeader(status);
        }) {
    // Port 0 lets the system pick a free port. The address must be read before the listener moves
    // into the thread; connections made before serve() runs wait in the backlog.
    auto l = http::Listener::listen("127.0.0.1", 0);
    base_ = "http://" + l->address();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.serve(std::move(l)); });
  }
  ~Receiver() {
    // Closing comes first because the join waits for serve() to return.
    server_.close();
    thread_.join();
  }
  const std::string& base() const { return base_; }
  Seen seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  Seen seen_;
  http::Server server_;
  std::string base_;
  std::thread thread_;
};

// A port that accepts connections (the system's backlog) and never answers.
struct Silent {
  Silent() : listener(http::Listener::listen("127.0.0.1", 0)) {
    EXPECT_TRUE(listener.has_value());
    if (listener) port = listener->port();
  }
  Result<http::Listener> listener;
  uint16_t port = 0;
};

// A loopback port with nobody listening.
uint16_t closedPort() {
  // The port is copied into the result before s is destroyed and its listener closes, so the
  // number was valid a moment ago but nobody answers on it.
  Silent s;
  return s.port;
}

}  // namespace

TEST(RandomToken, SixtyFourLowercaseHexDigitsEachTime) {
  std::string a = randomToken(), b = randomToken();
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

TEST_F(Running, RecordIsExactlyTheCompactObjectOwnerOnly) {
  const std::string token = randomToken();
  auto cleanup = writeRunning(dir, "http://127.0.0.1:4711", token);
  std::filesystem::path file = dir / "running.json";
  EXPECT_EQ(test::readText(file), "{\"base\":\"http://127.0.0.1:4711\",\"token\":\"" + token + "\"}");
  test::expectOwnerOnlyFile(file);
  auto back = decodeRunning(test::readText(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Base, "http://127.0.0.1:4711");
  EXPECT_EQ(back->Token, token);
  cleanup();
  EXPECT_FALSE(std::filesystem::exists(file));
  cleanup();  // a second run finds nothing and minds nothing
}

// The old record is longer than the new one, so a write that did not truncate would leave a tail
// behind. It is also readable by everyone, so permissions simply kept from the old file would
// fail.
TEST_F(Running, AnExistingRecordIsReplacedAndMadeOwnerOnly) {
  record("{\"base\":\"http://127.0.0.1:1\",\"token\":\"old and much longer than the new one\"}");
  test::makeEveryoneReadable(dir / "running.json");
  auto cleanup = writeRunning(dir, "http://127.0.0.1:2", "t");
  EXPECT_EQ(test::readText(dir / "running.json"), R"({"base":"http://127.0.0.1:2","token":"t"})");
  test::expectOwnerOnlyFile(dir / "running.json");
}

// Keys match whatever their case and unknown ones are ignored, but a value of the wrong type, a
// top-level array or text after the object is refused.
TEST_F(Running, DecodingFollowsTheJsonRules) {
  auto r = decodeRunning(R"({"TOKEN":"t","Base":"b","other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Base, "b");
  EXPECT_EQ(r->Token, "t");
  for (const char* bad : {"", "not json", "[1]", R"({"base":1})", R"({"base":"a"} x)"}) {
    EXPECT_FALSE(decodeRunning(bad)) << bad;
  }
}

// Returns as soon as the file is there, so a generous limit costs time only when the file stays
// away.
bool appearsWithin(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Running, AFailedWriteIsLoggedAndTriedAgainUntilTheFolderTakesIt) {
  std::filesystem::path logFile = dir / "log";
  setLogFile(::open(logFile.string().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  auto cleanup = writeRunning(dir / "missing", "http://127.0.0.1:1", "t");
  std::string log = test::readText(logFile);
  EXPECT_NE(log.find(" running.json: "), std::string::npos) << log;
  EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;

  std::filesystem::create_directory(dir / "missing");
  const std::filesystem::path file = dir / "missing" / "running.json";
  ASSERT_TRUE(appearsWithin(file, 3s));
  EXPECT_EQ(test::readText(file), R"({"base":"http://127.0.0.1:1","token":"t"})");
#ifndef _WIN32
  // Under Wine a file made in a folder that the test made by plain means takes that folder's access
  // list, whatever the program asked for: the check would be Wine's.
  test::expectOwnerOnlyFile(file);
#endif
  cleanup();
  // Logging leaves the file before the fixture removes the folder that holds it.
  setLogFile(-1);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Running, TheCleanUpEndsTheTries) {
  auto cleanup = writeRunning(dir / "missing", "http://127.0.0.1:1", "t");
  // The clean-up must come before the folder is made: the other way round, a try could still
  // succeed in between. The check below then takes its full 1.5 seconds, as it waits for something
  // not to happen.
  cleanup();
  std::filesystem::create_directory(dir / "missing");
  EXPECT_FALSE(appearsWithin(dir / "missing" / "running.json", 1500ms));
}

TEST_F(Running, HandOverWaitsForTheRecordOfAnInstanceStillStarting) {
  Receiver rx(204);
  // Declared after rx, so it is joined before the receiver goes away. The record appears after 200
  // ms, well within the 3 s that handOver may wait.
  std::jthread starting([&] {
    std::this_thread::sleep_for(200ms);
    (void)writeRunning(dir, rx.base(), "t");
  });
  ASSERT_TRUE(handOver(dir, "lumaq-control://invite/abc", "", 3s));
  EXPECT_EQ(rx.seen().body, R"({"link":"lumaq-control://invite/abc"})");
}

// Success means that the request was delivered, not that it was accepted: even 403 and 500 count.
// Each round has a new receiver on its own port, so the record is written anew.
TEST_F(Running, HandOverDeliversWhateverTheAnswer) {
  for (unsigned status : {204u, 400u, 403u, 422u, 500u}) {
    Receiver rx(status);
    record(encodeRunning({rx.base(), "the-token"}));
    auto s = handOver(dir, "lumaq-control://invite/abc");
    ASSERT_TRUE(s) << status << ": " << s.error().text();
    Seen seen = rx.seen();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/app/forward");
    EXPECT_EQ(seen.token, "the-token");
    EXPECT_EQ(seen.body, R"({"link":"lumaq-control://invite/abc"})");
    EXPECT_EQ(seen.length, std::to_string(seen.body.size()));
    EXPECT_EQ(seen.type, "");
  }
}

TEST_F(Running, HandOverWithoutALinkSendsTheEmptyOne) {
  Receiver rx(204);
  record(encodeRunning({rx.base(), "t"}));
  ASSERT_TRUE(handOver(dir, ""));
  EXPECT_EQ(rx.seen().body, R"({"link":""})");
}

TEST_F(Running, HandOverCarriesTheDesktopsActivationTokenAfterTheLink) {
  Receiver rx(204);
  record(encodeRunning({rx.base(), "t"}));
  ASSERT_TRUE(handOver(dir, "lumaq-control://invite/abc", "gnome-shell/lumaq control/1234-0-host_TIME56"));
  EXPECT_EQ(rx.seen().body,
            R"({"link":"lumaq-control://invite/abc","activation":"gnome-shell/lumaq control/1234-0-host_TIME56"})");
}

TEST_F(Running, HandOverLetsTheRunningInstanceToTheFrontBeforeItSends) {
  std::atomic<bool> allowed = false;
  int calls = 0;
  Receiver rx(204, &allowed);
  record(encodeRunning({rx.base(), "t"}));
  ASSERT_TRUE(handOver(dir, "", "", kHandOverLimit, [&] {
    ++calls;
    allowed = true;
  }));
  EXPECT_TRUE(rx.seen().allowedToFront);
  EXPECT_EQ(calls, 1);
}

// The two texts separate a record that cannot be used from an address that does not reply. A
// missing, empty or malformed record, or a base that is no valid URL, gives kAlreadyOpen. A
// readable record gives kNoAnswer when the port is closed or silent, the scheme is ftp, or the
// base is empty or absent.
TEST_F(Running, HandOverFailures) {
  Silent silent;
  struct Case {
    std::optional<std::string> record;  // none: no file
    std::string_view want;
  } cases[] = {
      {std::nullopt, kAlreadyOpen},
      {"", kAlreadyOpen},
      {"garbage", kAlreadyOpen},
      {R"({"base":42})", kAlreadyOpen},
      {R"({"base":"http://[::1","token":"t"})", kAlreadyOpen},
      {R"({"base":"http://127.0.0.1:%zz","token":"t"})", kAlreadyOpen},
      {fmt::format(R"({{"base":"http://127.0.0.1:{}","token":"t"}})", closedPort()), kNoAnswer},
      {fmt::format(R"({{"base":"http://127.0.0.1:{}","token":"t"}})", silent.port), kNoAnswer},
      {R"({"base":"","token":"t"})", kNoAnswer},
      {R"({"token":"t"})", kNoAnswer},
      {R"({"base":"ftp://127.0.0.1:21","token":"t"})", kNoAnswer},
  };
  for (const Case& c : cases) {
    // Without this, a case with no record would read the one left by the case before.
    std::filesystem::remove(dir / "running.json");
    if (c.record) record(*c.record);
    // The silent server is given a fraction of a second instead of ten.
    auto s = handOver(dir, "lumaq-control://invite/abc", "", 300ms);
    ASSERT_FALSE(s) << c.record.value_or("(no record)");
    EXPECT_EQ(s.error().text(), c.want) << c.record.value_or("(no record)");
  }
}

}  // namespace lumaq::cmd
