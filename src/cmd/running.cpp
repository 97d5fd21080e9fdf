#include "cmd/running.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/url/parse.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/task.h"
#include "http/client.h"

namespace lumaq::cmd {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr std::string_view kForwardPath = "/app/forward";
constexpr std::string_view kForwardTokenHeader = "X-Forward-Token";
// How often a running instance tries its record again, and a later start looks for it.
constexpr auto kRewritePause = std::chrono::milliseconds(500);
constexpr auto kRecordPoll = std::chrono::milliseconds(25);

// The record of this instance, written again and again while the write fails, so that later starts find it
// once the folder takes it.
class RecordWriter {
 public:
  RecordWriter(std::filesystem::path file, std::string record) : file_(std::move(file)), record_(std::move(record)) {}
  ~RecordWriter() { stop(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  Status write() {
    auto s = writeFileAtomic(file_, record_, FileAccess::OwnerOnly);
    if (s) written_ = true;
    return s;
  }
  void retryInBackground() {
    thread_ = std::thread([this] { runTask("running.json", [this] { retry(); }); });
  }
  // Ends the retries and removes the record if it was written.
  void cleanUp() {
    stop();
    if (!written_) return;
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }

 private:
  void retry() {
    std::unique_lock l(mu_);
    while (!stopped_.wait_for(l, kRewritePause, [this] { return stopping_; })) {
      if (write()) {
        logLine("running.json: written");
        return;
      }
    }
  }
  void stop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  const std::filesystem::path file_;
  const std::string record_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by mu_
  bool written_ = false;   // by the retry thread until it is joined
  std::thread thread_;
};

// The record once a starting instance has written it, or nothing by the deadline.
std::optional<running> awaitRecord(const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto text = readWholeFile(file)) {
      if (auto rec = decodeRunning(*text)) return *rec;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kRecordPoll);
  }
}

}  // namespace

std::string randomToken() { return randomHex(kTokenBytes); }

std::string encodeRunning(const running& r) {
  boost::json::object o;
  o["base"] = r.Base;
  o["token"] = r.Token;
  return json::write(o);
}

Result<running> decodeRunning(std::string_view text) {
  auto v = json::parseWhole(text);
  if (!v) return fail(v.error());
  running r;
  if (auto s = json::readObject(*v, {json::field("base", r.Base), json::field("token", r.Token)}); !s) {
    return fail(s.error());
  }
  return r;
}

std::function<void()> writeRunning(const std::filesystem::path& dir, std::string_view base, std::string_view token) {
  auto writer =
      std::make_shared<RecordWriter>(dir / kRunningFile, encodeRunning({std::string(base), std::string(token)}));
  if (auto s = writer->write(); !s) {
    logf("running.json: {}", s.error().text());
    writer->retryInBackground();
  }
  return [writer] { writer->cleanUp(); };
}

std::string handOverBody(std::string_view link, std::string_view activation) {
  boost::json::object body;
  body["link"] = link;
  if (!activation.empty()) body["activation"] = activation;
  return json::write(body);
}

Status handOver(const std::filesystem::path& dir, std::string_view link, std::string_view activation,
                std::chrono::steady_clock::duration limit, const std::function<void()>& beforeSending) {
  // An instance that has just taken the lock writes its record only once its server runs.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto rec = awaitRecord(dir / kRunningFile, deadline);
  if (!rec) return fail(std::string(kAlreadyOpen));

  std::string url = rec->Base + std::string(kForwardPath);
  if (!boost::urls::parse_uri_reference(url)) return fail(std::string(kAlreadyOpen));
  http::OutRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = handOverBody(link, activation);
  req.header.set(std::string(kForwardTokenHeader), rec->Token);

  // A client of its own for this one request: no cookies, any answer taken as it is.
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
  http::Client client(http::ClientOptions{.timeout = left, .followRedirects = false});
  beforeSending();
  auto resp = client.send(std::move(req));
  if (!resp) return fail(std::string(kNoAnswer));
  resp->close();
  return {};
}

}  // namespace lumaq::cmd
