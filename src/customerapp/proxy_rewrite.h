#pragma once
// How a request from the window becomes the request that reaches the panel,
// and how the panel's answer header is cleaned before it goes back.
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/error.h"

namespace lumaq::customerapp {

// Every request to the panel is addressed to this host; the dialer picks the node.
inline constexpr std::string_view kPanelHost = "node";
inline constexpr std::string_view kVersionHeader = "X-Lumaq-App-Version";
// The window's session cookie, which never leaves this computer.
inline constexpr std::string_view kWindowCookie = "lumaq_app";

// The protocol the message asks to switch to: its Upgrade header when its
// Connection header names "upgrade"; "" otherwise.
std::string upgradeType(const boost::beast::http::fields& h);

// Removes Connection and every header it names, and the fixed hop-by-hop headers.
void removeHopByHop(boost::beast::http::fields& h);

// The target as sent to the panel: origin-form (an absolute-form target loses
// its scheme and host), the query cleaned of parameters that cannot be parsed.
std::string panelTarget(std::string_view target);

// Rewrites the window's request header in place: hop-by-hop and forwarding
// headers go (Te comes back as "trailers" when trailers were offered; an
// upgrade keeps Connection "Upgrade" and its Upgrade), Host becomes "node",
// the version header is ours alone (none when version is empty), and the
// cookies lose the window's session cookie. Fails when the requested upgrade
// protocol is not printable ASCII, and with kCookiesTooLarge when the
// remaining cookies do not fit in one header.
Status rewriteForPanel(boost::beast::http::request_header<>& req, std::string_view version);

// The panel's 101 answer must switch to the protocol that was asked for.
Status checkUpgradeAnswer(std::string_view requested, const boost::beast::http::fields& answer);

}  // namespace lumaq::customerapp
