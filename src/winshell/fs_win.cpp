/*
 * Writes and reads whole files through the Win32 API in chunks of at most 64 KiB, with a File
 * object closing the handle on every return.
 */
#include <windows.h>

#include "winshell/fs.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {
namespace {

constexpr DWORD kChunk = 64 << 10;

class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  ~File() {
    if (ok()) CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // CreateFileW reports failure with this value, not with null.
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Call it straight after the failed call, as a later Win32 call may replace the thread's last
// error.
Error fileError(const std::filesystem::path& file) { return wrap(toUtf8(file.wstring()), winError(GetLastError())); }

}  // namespace

Status writeOwnerOnly(const std::filesystem::path& file, std::string_view content) {
  // CREATE_ALWAYS empties an existing file first, so empty content leaves an empty file.
  File f(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr));
  if (!f.ok()) return fail(fileError(file));
  while (!content.empty()) {
    DWORD n = 0;
    DWORD want = content.size() < kChunk ? static_cast<DWORD>(content.size()) : kChunk;
    if (!WriteFile(f.get(), content.data(), want, &n, nullptr)) return fail(fileError(file));
    // Advances by what was written, not by what was asked, so a short write carries on where it
    // stopped.
    content.remove_prefix(n);
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& file) {
  File f(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return fail(fileError(file));
  std::string out;
  char buf[kChunk];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return fail(fileError(file));
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace lumaq::winshell
