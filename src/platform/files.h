#pragma once
// Files and folders the portable code makes with the system's own rules of access.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumaq::platform {

// A new folder in `parent`, named `prefix` and a random suffix, that only the current user can open.
std::expected<std::filesystem::path, std::error_code> makeOwnerOnlyDir(const std::filesystem::path& parent,
                                                                       std::string_view prefix);
// Whether only the current user has access to the file or folder.
std::expected<bool, std::error_code> ownerOnly(const std::filesystem::path& path);

}  // namespace lumaq::platform
