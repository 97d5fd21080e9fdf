/*
 * Turns template text into a tree of nodes and writes that tree out against a set of flags and
 * texts. The parser consumes a view from the front and calls itself for the branches of a
 * condition; run walks the result the same way. Syntax errors surface in parse, while names
 * missing from the data pass silently in execute.
 */
#include "front/html_template.h"

#include <fmt/format.h>

namespace lumaq::front {

// Only an If node uses the two branch lists; the other kinds leave them empty.
struct HtmlTemplate::Node {
  enum class Kind { Text, Insert, If } kind;
  std::string text;  // the literal, or the name inserted or tested
  std::vector<Node> then, otherwise;
};

namespace {

using Node = HtmlTemplate::Node;

// Parses nodes until an {{else}} or {{end}} (returned in `stop`) or the end.
Status parseNodes(std::string_view& rest, std::vector<Node>& out, std::string& stop) {
  while (!rest.empty()) {
    size_t open = rest.find("{{");
    // Text before the next action becomes one literal: "a{{b}}" yields "a" and leaves "{{b}}".
    // With no action left, the whole remainder is literal.
    if (open != 0) {
      out.push_back(Node{Node::Kind::Text, std::string(rest.substr(0, open)), {}, {}});
      rest = open == std::string_view::npos ? std::string_view() : rest.substr(open);
      continue;
    }
    size_t close = rest.find("}}");
    if (close == std::string_view::npos) return fail("template: unclosed action");
    std::string_view action = rest.substr(2, close - 2);
    rest.remove_prefix(close + 2);
    if (action == "else" || action == "end") {
      // The tag is already removed from rest, so the caller resumes right behind it.
      stop = action;
      return {};
    }
    if (action.starts_with("if ")) {
      Node n{Node::Kind::If, std::string(action.substr(3)), {}, {}};
      std::string inner;
      if (auto s = parseNodes(rest, n.then, inner); !s) return s;
      if (inner == "else") {
        if (auto s = parseNodes(rest, n.otherwise, inner); !s) return s;
      }
      // If the text ends inside the else branch, inner still holds "else" from the first call; a
      // second else leaves the same value. Both therefore fail here.
      if (inner != "end") return failf("template: {{{{if {}}}}} without {{{{end}}}}", n.text);
      out.push_back(std::move(n));
      continue;
    }
    if (action.empty() || action.find(' ') != std::string_view::npos) return failf("template: bad action {:?}", action);
    out.push_back(Node{Node::Kind::Insert, std::string(action), {}, {}});
  }
  return {};
}

void run(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        break;
      case Node::Kind::Insert:
        if (auto it = data.texts.find(n.text); it != data.texts.end()) out += htmlEscape(it->second);
        break;
      case Node::Kind::If: {
        auto it = data.flags.find(n.text);
        // A missing flag takes the otherwise branch, which is empty when there was no else.
        run(it != data.flags.end() && it->second ? n.then : n.otherwise, data, out);
        break;
      }
    }
  }
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so an ampersand written by an entity is not escaped again: "a<b"
  // becomes "a&lt;b".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<HtmlTemplate> HtmlTemplate::parse(std::string_view text) {
  auto nodes = std::make_shared<std::vector<Node>>();
  std::string stop;
  if (auto s = parseNodes(text, *nodes, stop); !s) return fail(s.error());
  // A stop word left at the top level belongs to no open condition.
  if (!stop.empty()) return failf("template: unexpected {{{{{}}}}}", stop);
  HtmlTemplate t;
  // Copies of a template share this one read-only tree.
  t.nodes_ = std::move(nodes);
  return t;
}

std::string HtmlTemplate::execute(const TemplateData& data) const {
  std::string out;
  run(*nodes_, data, out);
  return out;
}

}  // namespace lumaq::front
