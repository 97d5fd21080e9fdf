/*
 * Parses the command line, builds the usage text and picks out an invitation link. parseOptions
 * looks names up in the kSwitches table and sets the matching Options field; usageText prints the
 * same table, so a new switch needs its entry there. What follows the options goes into rest,
 * whose first entry commandLineLink checks.
 */
#include "cmd/options.h"

#include <fmt/format.h>

#include "cmd/data_dir.h"
#include "cmd/platform_usage.h"

namespace lumaq::cmd {
namespace {

constexpr std::string_view kLinkPrefix = "lumaq-control://invite/";

struct Switch {
  std::string_view name;
  std::string_view (*help)();
  bool Options::*field;
};

constexpr Switch kSwitches[] = {
    {"selftest", [] -> std::string_view { return "check the app without a window, print the result and exit"; },
     &Options::selftest},
    {"debug", debugHelp, &Options::debug},
};

Options bad(std::string problem) {
  Options o;
  o.outcome = Options::Outcome::Bad;
  o.problem = std::move(problem);
  return o;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or an empty argument is not an option and ends the parsing.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    // One or two dashes are gone by now, so this refuses "---debug" and "-=true".
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad(fmt::format("bad flag syntax: {}", a));
    std::string_view name = body.substr(0, body.find('='));
    if (name == "h" || name == "help") {
      // Help ends the parsing at once: a bad option after it is not reported, one before it is.
      o.outcome = Options::Outcome::Help;
      return o;
    }
    const Switch* sw = nullptr;
    for (const Switch& s : kSwitches) {
      if (s.name == name) sw = &s;
    }
    if (sw == nullptr) return bad(fmt::format("flag provided but not defined: -{}", name));
    bool value = true;
    // The body is longer than the name only when it holds '='. "-debug=false" gives the name
    // "debug" and the value "false"; "-debug=" gives an empty value, which is an error.
    if (name.size() < body.size()) {
      std::string_view v = body.substr(name.size() + 1);
      if (v == "true") {
        value = true;
      } else if (v == "false") {
        value = false;
      } else {
        return bad(fmt::format("invalid boolean value \"{}\" for -{}", v, name));
      }
    }
    // A switch given twice keeps its last value.
    o.*(sw->field) = value;
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string usageText() {
  std::string out = fmt::format("Usage of lumaq-customer:\n  lumaq-customer [options] [{}...]\n", kLinkPrefix);
  for (const Switch& s : kSwitches) out += fmt::format("  -{}\n    \t{}\n", s.name, s.help());
  auto dir = dataDirPath();
  // Without a data directory the usage text is still built, with the reason in place of the path.
  std::string where = dir ? dir->string() : fmt::format("(none: {})", dir.error().text());
  std::string log = dir ? (*dir / kLogFile).string() : std::string(kLogFile);
  return out +
         fmt::format("Files:\n  {}\n    \tthe data directory: {}\n  {}\n    \tthe log\n", where, dataDirRule(), log);
}

std::string commandLineLink(const std::vector<std::string>& rest) {
  if (rest.empty() || !rest[0].starts_with(kLinkPrefix)) return "";
  return rest[0];
}

}  // namespace lumaq::cmd
