#pragma once
// A small file that holds saved state: read whole, and replaced whole so that a crash at any moment
// leaves either the old or the new content on the disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace lumaq::platform {

// Which step failed ("write /path/x.tmp", "rename /path/x.tmp /path/x") and why.
struct FileError {
  std::string what;
  std::error_code code;
};

// The whole file. A missing file gives std::errc::no_such_file_or_directory, on every system.
std::expected<std::string, FileError> readStateFile(const std::filesystem::path& file);

// Writes `data` owner-only to `file` + ".tmp", flushes it to the disk, renames it over `file` and
// makes the rename durable too.
std::expected<void, FileError> replaceStateFile(const std::filesystem::path& file, std::span<const uint8_t> data);

}  // namespace lumaq::platform
