#include "winshell/scheme.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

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
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Inside a quoted Exec argument `"`, backtick, `$` and backslash take a
// backslash; a literal percent sign is written twice as it is no field code.
std::string quoteExecArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool isKey(std::string_view line, std::string_view key) {
  size_t eq = line.find('=');
  return eq != std::string_view::npos && trim(line.substr(0, eq)) == key;
}

}  // namespace

std::string schemeDesktopId(std::string_view scheme) { return fmt::format("{}-handler.desktop", scheme); }

std::string schemeCommandLine(std::string_view exePath) { return quoteExecArg(exePath) + " %u"; }

std::string schemeDesktopEntry(std::string_view scheme, std::string_view description, std::string_view exePath) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "MimeType=x-scheme-handler/{};\n"
      "NoDisplay=true\n"
      "Terminal=false\n",
      escapeValue(description), escapeValue(schemeCommandLine(exePath)), scheme);
}

std::string withDefaultApp(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId) {
  std::string entry = fmt::format("{}={}", mimeType, desktopId);
  std::string out;
  bool inGroup = false;
  bool written = false;
  for (std::string_view line : splitLines(mimeapps)) {
    std::string_view t = trim(line);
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

Status RegisterScheme(std::string_view scheme, std::string_view description, std::string_view exePath) {
  auto data = dataHome();
  if (!data) return fail(data.error());
  auto config = configHome();
  if (!config) return fail(config.error());

  std::filesystem::path apps = *data / "applications";
  std::string id = schemeDesktopId(scheme);
  if (auto s = makeDirs(apps, 0700); !s) return s;
  if (auto s = writeFileAtomic(apps / id, schemeDesktopEntry(scheme, description, exePath), 0644); !s) return s;

  if (auto s = makeDirs(*config, 0700); !s) return s;
  std::filesystem::path list = *config / "mimeapps.list";
  std::string current;
  if (auto text = readFile(list)) {
    current = std::move(*text);
  } else if (text.error().code() != std::errc::no_such_file_or_directory) {
    return fail(text.error());
  }
  std::string mimeType = fmt::format("x-scheme-handler/{}", scheme);
  return writeFileAtomic(list, withDefaultApp(current, mimeType, id), 0644);
}

}  // namespace lumaq::winshell
