#include "platform/state_file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace lumaq::platform {
namespace {

std::unexpected<FileError> failed(std::string what) {
  const DWORD code = ::GetLastError();
  // The callers tell "nothing saved yet" from a failure by the portable code.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return std::unexpected(FileError{std::move(what), std::make_error_code(std::errc::no_such_file_or_directory)});
  return std::unexpected(FileError{std::move(what), std::error_code(static_cast<int>(code), std::system_category())});
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Reads and writes go in pieces that a DWORD can count.
constexpr size_t kChunk = 1 << 20;

}  // namespace

std::expected<std::string, FileError> readStateFile(const std::filesystem::path& file) {
  const std::string path = file.string();
  Handle f{::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return failed("open " + path);
  std::string data;
  char chunk[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, chunk, sizeof chunk, &n, nullptr)) return failed("read " + path);
    if (n == 0) return data;
    data.append(chunk, n);
  }
}

// The new file inherits the data directory's access list, which is the user's own.
std::expected<void, FileError> replaceStateFile(const std::filesystem::path& file, std::span<const uint8_t> data) {
  const std::string path = file.string();
  std::filesystem::path tmpPath = file;
  tmpPath += ".tmp";
  const std::string tmp = tmpPath.string();
  {
    Handle f{::CreateFileW(tmpPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return failed("open " + tmp);
    while (!data.empty()) {
      DWORD n = 0;
      if (!::WriteFile(f.h, data.data(), static_cast<DWORD>(std::min(data.size(), kChunk)), &n, nullptr))
        return failed("write " + tmp);
      data = data.subspan(n);
    }
    if (!::FlushFileBuffers(f.h)) return failed("sync " + tmp);
    if (!::CloseHandle(std::exchange(f.h, INVALID_HANDLE_VALUE))) return failed("close " + tmp);
  }
  // Write-through: the call returns once the rename is on the disk.
  if (!::MoveFileExW(tmpPath.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failed("rename " + tmp + " " + path);
  return {};
}

}  // namespace lumaq::platform
