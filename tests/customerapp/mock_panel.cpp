/*
 * Drives a mock panel over HTTP. describe() takes the control address and the nodes from one line
 * of JSON, and control() sends its requests to that address, so describe() has to succeed first.
 * The commands pass the answer through done(), which keeps only success or failure, and the list
 * queries through array(), which also insists on a JSON array.
 */
#include "mock_panel.h"

#include "http/client.h"

namespace lumaq::testing {
namespace {

constexpr auto kControlLimit = std::chrono::seconds(30);

}  // namespace

// A line that is not a JSON object comes back as a failure, but a missing field throws from at().
// Nodes are appended, so a second call would add to the first list.
Status MockPanel::describe(std::string_view line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return fail("the mock panel printed no description");
  control_ = std::string(v.at("control").as_string());
  for (const auto& n : v.at("nodes").as_array()) {
    nodes_.push_back(invite::Node{.Endpoint = std::string(n.at("endpoint").as_string()),
                                  .PublicKey = std::string(n.at("public_key").as_string()),
                                  .IP = *InnerAddr::parse(n.at("ip").as_string())});
  }
  return {};
}

Result<boost::json::value> MockPanel::control(std::string method, std::string path, std::string body) {
  http::Client client(http::ClientOptions{.timeout = kControlLimit});
  http::OutRequest req;
  req.method = std::move(method);
  req.url = "http://" + control_ + path;
  req.body = std::move(body);
  // Requests without a body, such as the GETs and most commands, carry no content type.
  if (!req.body.empty()) req.header.set(http::bhttp::field::content_type, "application/json");
  auto r = client.send(std::move(req));
  if (!r) return fail(r.error());
  // The limit passed is 16 MiB.
  auto text = r->readUpTo(1 << 24);
  if (!text) return fail(text.error());
  // Integer division keeps the hundreds: 204 gives 2 and passes, 404 gives 4 and fails. Testing
  // this before parsing lets an error page's text reach the message even when it is not JSON.
  if (r->status() / 100 != 2) return failf("mock panel control {}: {} {}", path, r->status(), *text);
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  // An empty body is not JSON either, so even commands whose answer is dropped need one from the
  // panel.
  if (ec) return failf("mock panel control {}: not JSON", path);
  return v;
}

Result<MockPanel::Invitation> MockPanel::makeInvitation() {
  auto v = control("POST", "/invitations");
  if (!v) return fail(v.error());
  return Invitation{.id = v->at("id").to_number<int64_t>(),
                    .ip = std::string(v->at("ip").as_string()),
                    .link = std::string(v->at("link").as_string())};
}

namespace {
Status done(Result<boost::json::value> v) {
  if (!v) return fail(v.error());
  return {};
}
Result<boost::json::array> array(Result<boost::json::value> v) {
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("mock panel: not a list");
  return v->as_array();
}
}  // namespace

Status MockPanel::expire(int64_t id) { return done(control("POST", fmt::format("/invitations/{}/expire", id))); }
Status MockPanel::complete(int64_t id) { return done(control("POST", fmt::format("/invitations/{}/done", id))); }
Status MockPanel::toggles(std::string_view json) { return done(control("POST", "/toggles", std::string(json))); }
Status MockPanel::stopNode(int i) { return done(control("POST", fmt::format("/nodes/{}/stop", i))); }
Status MockPanel::startNode(int i) { return done(control("POST", fmt::format("/nodes/{}/start", i))); }
Status MockPanel::blockNode(int i) { return done(control("POST", fmt::format("/nodes/{}/block", i))); }
Status MockPanel::unblockNode(int i) { return done(control("POST", fmt::format("/nodes/{}/unblock", i))); }
Status MockPanel::clearRequests() { return done(control("POST", "/requests/clear")); }
Result<boost::json::array> MockPanel::devices() { return array(control("GET", "/devices")); }
// The path goes into the query unescaped, so it must hold no character such as & or # that would
// end the value early. An empty path leaves the filter out.
Result<boost::json::array> MockPanel::requests(std::string_view path) {
  return array(control("GET", path.empty() ? std::string("/requests") : fmt::format("/requests?path={}", path)));
}

}  // namespace lumaq::testing
