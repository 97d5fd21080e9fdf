/*
 * Works out base directories from environment variables, treating a value without a leading slash
 * as unset. The rules sit in functions that take the values as arguments, and thin wrappers read
 * the environment for them. Whether a directory exists is not checked here.
 */
#include "winshell/xdg.h"

#include <algorithm>
#include <cstdlib>

namespace lumaq::winshell {
namespace {

bool absolute(const char* v) { return v != nullptr && v[0] == '/'; }

}  // namespace

Result<std::filesystem::path> baseDir(std::string_view var, const char* value, const char* home,
                                      std::string_view underHome) {
  // A relative value is to be ignored, as if it were not set.
  if (absolute(value)) return std::filesystem::path(value);
  if (absolute(home)) return std::filesystem::path(home) / underHome;
  return failf("{} and HOME are not set", var);
}

Result<std::filesystem::path> dataHome() {
  return baseDir("XDG_DATA_HOME", std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), ".local/share");
}

Result<std::filesystem::path> configHome() {
  return baseDir("XDG_CONFIG_HOME", std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), ".config");
}

std::vector<std::filesystem::path> absoluteEntries(const char* list) {
  std::vector<std::filesystem::path> out;
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find(':'));
    // Drops the entry and its colon; min covers the last entry, which has none. For "/a::b" the
    // entries are "/a", an empty one and "b", and only the first is kept.
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (entry.starts_with('/')) out.emplace_back(entry);
  }
  return out;
}

std::vector<std::filesystem::path> baseDirs(const char* value) {
  std::vector<std::filesystem::path> out = absoluteEntries(value);
  if (out.empty()) out = {"/usr/local/share", "/usr/share"};
  return out;
}

std::vector<std::filesystem::path> dataDirs() { return baseDirs(std::getenv("XDG_DATA_DIRS")); }

// There is no fallback under HOME: the caller must choose another place on nullopt.
std::optional<std::filesystem::path> runtimeDir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (!absolute(v)) return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace lumaq::winshell
