#include "winshell/scheme.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/http_text.h"
#include "winshell/fs.h"
#include "winshell/xdg.h"

namespace lumaq::winshell {
namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

// Desktop-entry string values: backslash and control characters escaped.
// It applies to the whole value, after the Exec quoting.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The characters for which the Desktop Entry rules require an Exec argument
// to be quoted. Quoting only then keeps the entry runnable by openers that
// split Exec on blanks and run the first word as it is (generic xdg-open).
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Inside a quoted Exec argument `"`, backtick, `$` and backslash take a
// backslash; a literal percent sign is written twice, quoted or not, as it is
// no field code.
std::string execArg(std::string_view s) {
  bool quote = s.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : s) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return quote ? out + "\"" : out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A line of a file written with CRLF still ends in its CR here.
std::string_view lineText(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return trimBlanks(line);
}

bool isKey(std::string_view line, std::string_view key) {
  size_t eq = line.find('=');
  return eq != std::string_view::npos && trimBlanks(line.substr(0, eq)) == key;
}

// A string value with its escapes undone.
std::string unescapeValue(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (char c = s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The first argument of an Exec value whose string escapes are undone.
std::string firstExecArg(std::string_view exec) {
  std::string out;
  if (!exec.starts_with('"')) {
    out = exec.substr(0, exec.find_first_of(" \t"));
  } else {
    for (size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
  }
  std::string program;
  for (size_t i = 0; i < out.size(); ++i) {
    program += out[i];
    if (out[i] == '%' && i + 1 < out.size() && out[i + 1] == '%') ++i;
  }
  return program;
}

// The items of a ";"-separated list, without the blanks around them; empty ones are left out.
std::vector<std::string_view> listItems(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    std::string_view one = list.substr(0, list.find(';'));
    list.remove_prefix(std::min(list.size(), one.size() + 1));
    if (!trimBlanks(one).empty()) items.push_back(trimBlanks(one));
  }
  return items;
}

bool listHas(std::string_view list, std::string_view item) {
  std::vector<std::string_view> items = listItems(list);
  return std::ranges::find(items, item) != items.end();
}

// An absolute path as it is, a bare name through $PATH; nothing unless it
// names an executable file.
std::optional<std::string> executable(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (program.starts_with('/') && ::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  for (const auto& dir : absoluteEntries(std::getenv("PATH"))) {
    std::string candidate = (dir / program).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// What the installed launcher of the program starts, when there is one for
// the scheme; the first data directory that holds the launcher decides.
std::optional<std::string> installedProgram(std::string_view scheme, std::string_view exePath) {
  std::string id = std::filesystem::path(exePath).filename().string() + ".desktop";
  for (const auto& dir : dataDirs()) {
    auto text = readWholeFile(dir / "applications" / id);
    if (!text) continue;
    auto program = entryProgram(*text, scheme);
    return program ? executable(*program) : std::nullopt;
  }
  return std::nullopt;
}

// Takes back what an earlier start registered for this user (an earlier version did so also for the
// installed program), so that nothing of it shadows the installed launcher or outlives the package.
Status unregister(const std::filesystem::path& entry, const std::filesystem::path& list, const std::string& mimeapps,
                  std::string_view mimeType, std::string_view id) {
  std::error_code ec;
  std::filesystem::remove(entry, ec);
  if (ec) return fail(wrap(entry.string(), sysError(ec)));
  std::string kept = withoutDefaultApp(mimeapps, mimeType, id);
  if (kept == mimeapps) return {};
  return writeFileAtomic(list, kept, FileAccess::EveryoneReads);
}

}  // namespace

std::optional<std::string> entryProgram(std::string_view entry, std::string_view scheme) {
  std::string exec, mimeTypes;
  bool inGroup = false;
  for (std::string_view line : splitLines(entry)) {
    std::string_view t = lineText(line);
    if (t.starts_with('[')) {
      inGroup = t == "[Desktop Entry]";
      continue;
    }
    size_t eq = t.find('=');
    if (!inGroup || eq == std::string_view::npos) continue;
    std::string value = unescapeValue(trimBlanks(t.substr(eq + 1)));
    if (isKey(t, "Exec")) exec = std::move(value);
    if (isKey(t, "MimeType")) mimeTypes = std::move(value);
  }
  if (!listHas(mimeTypes, fmt::format("x-scheme-handler/{}", scheme))) return std::nullopt;
  std::string program = firstExecArg(exec);
  if (program.empty()) return std::nullopt;
  return program;
}

std::string schemeDesktopId(std::string_view scheme) { return fmt::format("{}-handler.desktop", scheme); }

std::string schemeCommandLine(std::string_view exePath) { return execArg(exePath) + " %u"; }

std::string schemeDesktopEntry(std::string_view scheme, std::string_view description, std::string_view exePath) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "TryExec={}\n"
      "Exec={}\n"
      "MimeType=x-scheme-handler/{};\n"
      "NoDisplay=true\n"
      "Terminal=false\n",
      escapeValue(description), escapeValue(exePath), escapeValue(schemeCommandLine(exePath)), scheme);
}

std::string withDefaultApp(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId) {
  std::string entry = fmt::format("{}={}", mimeType, desktopId);
  std::string out;
  bool inGroup = false;
  bool written = false;
  for (std::string_view line : splitLines(mimeapps)) {
    std::string_view t = lineText(line);
    if (t.starts_with('[')) {
      if (inGroup && !written) {
        out += entry + "\n";
        written = true;
      }
      inGroup = t == kDefaultGroup;
    } else if (inGroup && isKey(t, mimeType)) {
      if (!written) out += entry + "\n";
      written = true;
      continue;
    }
    out += line;
    out += '\n';
  }
  if (inGroup && !written) {
    out += entry + "\n";
    written = true;
  }
  if (!written) {
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
    out += fmt::format("{}\n{}\n", kDefaultGroup, entry);
  }
  return out;
}

std::string withoutDefaultApp(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId) {
  std::string out;
  bool inGroup = false;
  for (std::string_view line : splitLines(mimeapps)) {
    std::string_view t = lineText(line);
    if (t.starts_with('[')) {
      inGroup = t == kDefaultGroup;
    } else if (inGroup && isKey(t, mimeType)) {
      std::vector<std::string_view> apps = listItems(t.substr(t.find('=') + 1));
      if (std::erase(apps, desktopId) > 0) {
        if (!apps.empty()) out += fmt::format("{}={};\n", mimeType, fmt::join(apps, ";"));
        continue;
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

Status RegisterScheme(std::string_view scheme, std::string_view description, std::string_view exePath) {
  auto data = dataHome();
  if (!data) return fail(data.error());
  auto config = configHome();
  if (!config) return fail(config.error());

  std::filesystem::path apps = *data / "applications";
  std::filesystem::path list = *config / "mimeapps.list";
  std::string id = schemeDesktopId(scheme);
  std::string mimeType = fmt::format("x-scheme-handler/{}", scheme);
  std::string current;
  if (auto text = readWholeFile(list)) {
    current = std::move(*text);
  } else if (text.error().code() != std::errc::no_such_file_or_directory) {
    return fail(text.error());
  }

  if (installedProgram(scheme, exePath)) return unregister(apps / id, list, current, mimeType, id);

  if (auto s = makeDirs(apps, 0700); !s) return s;
  if (auto s = writeFileAtomic(apps / id, schemeDesktopEntry(scheme, description, exePath), FileAccess::EveryoneReads);
      !s)
    return s;
  if (auto s = makeDirs(*config, 0700); !s) return s;
  return writeFileAtomic(list, withDefaultApp(current, mimeType, id), FileAccess::EveryoneReads);
}

}  // namespace lumaq::winshell
