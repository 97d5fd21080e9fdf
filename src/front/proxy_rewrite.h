#pragma once
// How a request from the window becomes the request that reaches the panel,
// and how the panel's answer header is cleaned before it goes back.
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/error.h"

namespace lumaq::front {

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

// Removes every Set-Cookie of the panel's answer that would set the window's
// session cookie: the panel must not replace the app's own session.
void removeWindowCookie(boost::beast::http::fields& answer);

// Content-Length values that are not one number, the same in every field and list item.
inline constexpr std::string_view kConflictingLength = "the request's Content-Length values do not agree";

// The target as sent to the panel: origin-form (an absolute-form target loses
// its scheme and host), the query cleaned of parameters that cannot be parsed.
std::string panelTarget(std::string_view target);

// Rewrites the window's request header in place: hop-by-hop and forwarding
// headers go (Te comes back as "trailers" when trailers were offered; an
// upgrade keeps Connection "Upgrade" and its Upgrade), Host becomes "node",
// the version header is ours alone (none when version is empty), and the
// cookies lose the window's session cookie, and a Content-Length becomes one
// field with one plain number ("005" and "5, 5" become "5"). Fails when the
// requested upgrade protocol is not printable ASCII, with kCookiesTooLarge
// when the remaining cookies do not fit in one header, and with
// kConflictingLength.
Status rewriteForPanel(boost::beast::http::request_header<>& req, std::string_view version);

// The panel's 101 answer must switch to the protocol that was asked for.
Status checkUpgradeAnswer(std::string_view requested, const boost::beast::http::fields& answer);

}  // namespace lumaq::front
