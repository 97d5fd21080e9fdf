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
// Takes every access to the file away from everyone but the current user (who may read and write it).
std::error_code restrictToOwner(const std::filesystem::path& file);

// The whole file; a missing one is std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> readFile(const std::filesystem::path& file);
// Who may read a file that is written: only the current user (secrets, the saved set-up), or everyone
// (what other programs read, such as desktop entries).
enum class FileAccess { OwnerOnly, EveryoneReads };

// Creates the file with that access, or truncates it and gives it that access again, and writes all of
// `data`; the bytes are on the disk when it returns.
std::error_code writeFileSynced(const std::filesystem::path& file, std::string_view data,
                                FileAccess access = FileAccess::OwnerOnly);
// A descriptor for write() that appends to the file, which is made owner-only when it is new. Other
// processes may append to it at the same time, and it may be renamed while it is open.
std::expected<int, std::error_code> openAppend(const std::filesystem::path& file);
// Puts `from` in the place of `to` in one step (a reader sees the old file or the new one).
std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes the folder's entries (a replaced file's new name) outlive a power cut, where the system needs that
// asked for separately.
std::error_code flushFolder(const std::filesystem::path& folder);

}  // namespace lumaq::platform
