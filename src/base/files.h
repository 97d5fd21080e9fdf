#pragma once
// Whole files: read in one go, and replaced in one step so that a reader, or
// the next start after a power cut, finds the old content or the new one and
// never a part.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace lumaq {

using platform::FileAccess;

// A missing file fails with the code std::errc::no_such_file_or_directory.
Result<std::string> readWholeFile(const std::filesystem::path& file);

// Writes a companion ("<file>.tmp") to the disk and renames it over the file;
// on failure the file is as it was and the companion is gone. A folder that
// cannot be flushed after the rename is logged, not returned: the new content
// is already in place, only less certain to outlive a power cut, which the
// caller cannot mend.
Status writeFileAtomic(const std::filesystem::path& file, std::string_view data, FileAccess access);

}  // namespace lumaq
