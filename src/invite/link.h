#pragma once
// The invitation: a temporary WireGuard identity for the invited device and
// the panel's nodes, carried as one line of text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/inner_addr.h"
#include "base/json.h"

namespace lumaq::invite {

// One panel node: a WireGuard peer that serves the panel on TCP port 80 of IP.
struct Node {
  std::string Endpoint;   // host:port, an IPv6 host in brackets
  std::string PublicKey;  // key text, standard base64
  InnerAddr IP;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Link {
  int64_t Version = 0;
  std::string Key;          // the invited device's private key text for its enrolment tunnel
  InnerAddr IP;             // the invited device's address inside that tunnel
  std::vector<Node> Nodes;  // in the order they are tried

  friend bool operator==(const Link&, const Link&) = default;
};

// The compact JSON form, shared by the link and the saved set-up.
boost::json::object toJson(const Node& n);
boost::json::object toJson(const Link& l);
Status readNode(const json::Value& v, Node& n);
Status readLink(const json::Value& v, Link& l);

// "lumaq-control://invite/" and the JSON form in unpadded URL-safe base64.
std::string String(const Link& l);

// Reads a link as a user pasted or opened it. The error is one of
// "not an invitation link", "the invitation link is damaged",
// "this invitation needs a newer version of the app" and
// "the invitation link is incomplete", with nothing appended.
Result<Link> Parse(std::string_view text);

}  // namespace lumaq::invite
