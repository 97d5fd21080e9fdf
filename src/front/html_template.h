#pragma once
// A very small HTML template: literal text, {{name}} for an inserted text
// (always HTML-escaped), and {{if name}} ... {{else}} ... {{end}} choosing
// by a flag. A template is parsed once; executing it touches no state.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumaq::front {

// & < > " ' as entities; everything else as it is.
std::string htmlEscape(std::string_view s);

struct TemplateData {
  std::map<std::string, bool, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> texts;
};

class HtmlTemplate {
 public:
  static Result<HtmlTemplate> parse(std::string_view text);
  // Unknown names read as false and as the empty text.
  std::string execute(const TemplateData& data) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace lumaq::front
