#include "cmd/running.h"

#include <boost/url/parse.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "http/client.h"

namespace lumaq::cmd {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr std::string_view kForwardPath = "/app/forward";
constexpr std::string_view kForwardTokenHeader = "X-Forward-Token";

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
  std::filesystem::path file = dir / kRunningFile;
  const std::string record = encodeRunning({std::string(base), std::string(token)});
  if (auto s = writeFileAtomic(file, record, FileAccess::OwnerOnly); !s) {
    logf("running.json: {}", s.error().text());
    return [] {};
  }
  return [file] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
}

std::string handOverBody(std::string_view link, std::string_view activation) {
  boost::json::object body;
  body["link"] = link;
  if (!activation.empty()) body["activation"] = activation;
  return json::write(body);
}

Status handOver(const std::filesystem::path& dir, std::string_view link, std::string_view activation,
                std::chrono::steady_clock::duration limit) {
  auto text = readWholeFile(dir / kRunningFile);
  if (!text) return fail(std::string(kAlreadyOpen));
  auto rec = decodeRunning(*text);
  if (!rec) return fail(std::string(kAlreadyOpen));

  std::string url = rec->Base + std::string(kForwardPath);
  if (!boost::urls::parse_uri_reference(url)) return fail(std::string(kAlreadyOpen));
  http::OutRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = handOverBody(link, activation);
  req.header.set(std::string(kForwardTokenHeader), rec->Token);

  // A client of its own for this one request: no cookies, any answer taken as it is.
  http::Client client(http::ClientOptions{.timeout = limit, .followRedirects = false});
  auto resp = client.send(std::move(req));
  if (!resp) return fail(std::string(kNoAnswer));
  resp->close();
  return {};
}

}  // namespace lumaq::cmd
