#pragma once
// Files and folders the portable code makes with the system's own rules of access.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lumaq::platform {

// A new folder in `parent`, named `prefix` and a random suffix, that only the current user can open.
std::expected<std::filesystem::path, std::error_code> makeOwnerOnlyDir(const std::filesystem::path& parent,
                                                                       std::string_view prefix);
// Whether only the current user has access to the file or folder.
std::expected<bool, std::error_code> ownerOnly(const std::filesystem::path& path);

// The whole file; a missing one is std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> readFile(const std::filesystem::path& file);
// Creates the file only the current user can open, or truncates it, and writes all of `data`; the bytes
// are on the disk when it returns.
std::error_code writeFileSynced(const std::filesystem::path& file, std::string_view data);
// Puts `from` in the place of `to` in one step (a reader sees the old file or the new one), durably.
std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace lumaq::platform
