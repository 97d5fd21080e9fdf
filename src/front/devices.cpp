// The endpoints that start an enrolment from a pasted link and that make
// invitations for further devices on behalf of the panel's pages.
#include "front/front.h"
#include "front/device_link.h"
#include "front/request_body.h"
#include "http/respond.h"
#include "invite/qr.h"
#include "tunnel/keys.h"

namespace lumaq::front {
namespace {

constexpr size_t kInviteBodyLimit = 8192;
constexpr size_t kDeviceLinkBodyLimit = 1024;

// The member of a body read up to the limit; a value that does not end within it fails.
Result<std::string> readLimited(http::Request& req, size_t limit, std::string_view name) {
  auto body = req.readUpTo(limit);
  if (!body) return fail(body.error());
  return readMember(*body, name);
}

}  // namespace

void Front::invite(http::Request& req, http::ResponseWriter& w) {
  auto link = readLimited(req, kInviteBodyLimit, "link");
  if (!link) return http::writeError(w, 400, "bad request");
  if (auto s = core->AcceptInvite(*link); !s) return http::writeError(w, 422, s.error().text());
  http::writeJSON(w, 200, boost::json::object{{"next", core->enrolPath()}});
}

void Front::deviceKey(http::Request&, http::ResponseWriter& w) {
  if (core->Mode() != customerapp::Mode::Ready) return http::writeError(w, 409, "this device is not set up");
  auto pair = tunnel::KeyPair();
  if (!pair) return http::writeError(w, 500, pair.error().text());
  {
    Lock l(mu);
    addKey = SecretText(std::move(pair->privateKey));
    addLink.clear();
  }
  http::writeJSON(w, 200, boost::json::object{{"public_key", pair->publicKey}});
}

void Front::deviceLink(http::Request& req, http::ResponseWriter& w) {
  auto text = readLimited(req, kDeviceLinkBodyLimit, "inner_ip");
  if (!text) return http::writeError(w, 400, "bad request");
  auto ip = invitationAddress(*text);
  if (!ip) return http::writeError(w, 400, "not an invitation address");
  std::vector<invite::Node> nodes = core->SavedNodes();
  // Held while the answer is written, so the link answered is the one kept.
  Lock l(mu);
  if (addKey.empty()) return http::writeError(w, 409, "make a key first");
  addLink = SecretText(invite::String(deviceLinkFor(std::string(addKey.reveal()), *ip, std::move(nodes))));
  http::writeJSON(w, 200, boost::json::object{{"link", addLink.reveal()}});
}

void Front::deviceQR(http::Request&, http::ResponseWriter& w) {
  std::string link;
  {
    Lock l(mu);
    link = addLink.reveal();
  }
  if (link.empty()) return http::writeError(w, 404, "no link");
  auto png = invite::QRPNG(link);
  if (!png) return http::writeError(w, 500, png.error().text());
  w.header().set(http::bhttp::field::content_type, "image/png");
  w.header().set(http::bhttp::field::cache_control, "no-store");
  w.writeHeader(200);
  (void)w.write(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

}  // namespace lumaq::front
