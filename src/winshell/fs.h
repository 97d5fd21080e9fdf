#pragma once
// Small file helpers for owner-only files and directories.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::winshell {

// Created or truncated in place and written whole, owner-only (0600) even
// when it existed before; on Windows it keeps the folder's access list.
Status writeOwnerOnly(const std::filesystem::path& file, std::string_view content);

#ifndef _WIN32
// Creates the directory and any missing parent with the given mode; an
// existing directory is fine (its mode is left alone).
Status makeDirs(const std::filesystem::path& dir, mode_t mode);

// Replaces the file whole: written to a companion and renamed over it, so a
// reader sees either the old or the new content.
Status writeFileAtomic(const std::filesystem::path& file, std::string_view content, mode_t mode);
#endif

// The whole file; "" for an empty one.
Result<std::string> readFile(const std::filesystem::path& file);

}  // namespace lumaq::winshell
