#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "base/wipe.h"
#include "winshell/protector.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {
namespace {

// The system's output buffer, released on every way out once a call has
// filled it; opened data is wiped before it goes back to the system.
class SystemBlob {
 public:
  explicit SystemBlob(bool wipe) : wipe_(wipe) {}
  ~SystemBlob() {
    if (blob_.pbData == nullptr) return;
    if (wipe_) wipeMemory(blob_.pbData, blob_.cbData);
    LocalFree(blob_.pbData);
  }
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  DATA_BLOB* get() { return &blob_; }
  Bytes copy() const { return Bytes(blob_.pbData, blob_.pbData + blob_.cbData); }

 private:
  DATA_BLOB blob_{};
  bool wipe_;
};

}  // namespace

Result<Bytes> DPAPI(bool seal, std::span<const uint8_t> data) {
  if (data.empty()) return fail(std::string(kEmptyData));
  // The blob's length is 32 bits; cutting the data short would seal less than asked.
  if (data.size() > std::numeric_limits<DWORD>::max()) return fail("data too large to seal");
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  SystemBlob out(!seal);
  // No local-machine flag: only the user who sealed can open, and never with a prompt.
  BOOL ok = seal ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out.get())
                 : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out.get());
  if (!ok) return fail(winError(GetLastError()));
  return out.copy();
}

}  // namespace lumaq::winshell
