/*
 * Turns links and nodes into JSON objects with one-letter keys and back; each writer and its
 * reader must keep the same keys.
 */
#include "invite/link.h"

namespace lumaq::invite {

boost::json::object toJson(const Node& n) {
  boost::json::object o;
  o["e"] = n.Endpoint;
  // Public here, whereas the link's own "k" holds a private key.
  o["k"] = n.PublicKey;
  o["i"] = n.IP.jsonText();
  return o;
}

boost::json::object toJson(const Link& l) {
  boost::json::array nodes;
  // Keeps the order in which nodes are tried.
  for (const Node& n : l.Nodes) nodes.push_back(toJson(n));
  boost::json::object o;
  o["v"] = l.Version;
  o["k"] = l.Key;
  o["i"] = l.IP.jsonText();
  o["n"] = std::move(nodes);
  return o;
}

Status readNode(const json::Value& v, Node& n) {
  return json::readObject(v, {json::field("e", n.Endpoint), json::field("k", n.PublicKey), json::field("i", n.IP)});
}

// Leaves the version and empty values to Parse, which checks them afterwards.
Status readLink(const json::Value& v, Link& l) {
  return json::readObject(v, {json::field("v", l.Version), json::field("k", l.Key), json::field("i", l.IP),
                              json::field("n", l.Nodes, readNode)});
}

}  // namespace lumaq::invite
