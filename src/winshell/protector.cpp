/*
 * Seals and opens data with XChaCha20-Poly1305 under a key file that is made on first use. DPAPI
 * fetches the key, hands it to sealWith or openWith and wipes its copy on return. A sealed blob is
 * the nonce, the ciphertext and the tag in that order, so openWith finds the nonce at the front.
 */
#include "winshell/protector.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/random.h"
#include "base/wipe.h"
#include "winshell/fs.h"
#include "winshell/xdg.h"

namespace lumaq::winshell {
namespace {

constexpr std::string_view kKeyDirName = "lumaq-customer";
constexpr std::string_view kKeyFileName = "seal.key";
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The cipher takes a bare pointer to the key, so a size mismatch would make it read past the
// array; this stops the build instead.
static_assert(kSealKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

Result<SealKey> readKey(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(wrap(file.string(), sysError(errno)));
  // One byte more than a key, to tell a longer file from a key.
  std::array<uint8_t, kSealKeySize + 1> buf{};
  ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  SealKey key{};
  std::copy_n(buf.begin(), key.size(), key.begin());
  // The buffer holds key bytes whether or not the length proves right, so it is wiped before the
  // check.
  wipe(buf);
  if (n != static_cast<ssize_t>(key.size())) {
    wipe(key);
    return failf("{}: the sealing key is damaged", file.string());
  }
  return key;
}

// A new key appears under its final name only whole: it is written to a
// private companion and linked into place, and link() refuses to replace a
// key that another process made first.
Status makeKey(const std::filesystem::path& file) {
  std::filesystem::path tmp = file;
  tmp += ".tmp" + randomHex(8);
  SealKey key{};
  WipeOnExit wipeKey(key);
  randomBytes(key);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(wrap(tmp.string(), sysError(errno)));
  // The fsync comes before the link, so the final name is not given to key bytes still waiting to
  // reach the disk.
  bool ok = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd.get()) == 0;
  // Saved at once, since closing and unlinking may change errno.
  int err = errno;
  fd.reset();
  // EEXIST counts as success: the key already in place stays, and loadOrMakeKey reads that one.
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) return fail(wrap(file.string(), sysError(err)));
  return {};
}

// libsodium picks its fastest code paths once; safe to call from any thread.
void sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

Result<SealKey> userKey() {
  auto home = configHome();
  if (!home) return fail(home.error());
  return loadOrMakeKey(*home / kKeyDirName);
}

}  // namespace

Result<SealKey> loadOrMakeKey(const std::filesystem::path& dir) {
  if (auto s = makeDirs(dir, 0700); !s) return fail(s.error());
  std::filesystem::path file = dir / kKeyFileName;
  auto key = readKey(file);
  // Only a missing file leads to a new key. A damaged or unreadable one is reported, as data
  // sealed under it could not be opened with a fresh key.
  if (key || key.error().code() != std::errc::no_such_file_or_directory) return key;
  if (auto s = makeKey(file); !s) return fail(s.error());
  // Read back from the file because another process's key may have won.
  return readKey(file);
}

Result<Bytes> sealWith(const SealKey& key, std::span<const uint8_t> data) {
  if (data.empty()) return fail(std::string(kEmptyData));
  sodiumReady();
  // Ten bytes of data give 24 + 10 + 16 = 50 bytes.
  Bytes out(kNonceSize + data.size() + kTagSize);
  // Each call needs a fresh nonce, as repeating one under the same key would expose the data.
  randomBytes(std::span(out.data(), kNonceSize));
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceSize, &len, data.data(), data.size(), nullptr, 0,
                                             nullptr, out.data(), key.data());
  out.resize(kNonceSize + len);
  return out;
}

Result<Bytes> openWith(const SealKey& key, std::span<const uint8_t> data) {
  if (data.empty()) return fail(std::string(kEmptyData));
  // Keeps the subtraction that sizes the output from wrapping below zero.
  if (data.size() < kNonceSize + kTagSize) return fail(std::string(kSealedElsewhere));
  sodiumReady();
  Bytes out(data.size() - kNonceSize - kTagSize);
  unsigned long long len = 0;
  // A wrong key and altered bytes both fail the tag check and cannot be told apart, so they share
  // one message.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, data.data() + kNonceSize,
                                                 data.size() - kNonceSize, nullptr, 0, data.data(), key.data()) != 0) {
    return fail(std::string(kSealedElsewhere));
  }
  out.resize(len);
  return out;
}

Result<Bytes> DPAPI(bool seal, std::span<const uint8_t> data) {
  if (data.empty()) return fail(std::string(kEmptyData));
  auto key = userKey();
  if (!key) return fail(key.error());
  WipeOnExit wipeKey(*key);
  return seal ? sealWith(*key, data) : openWith(*key, data);
}

}  // namespace lumaq::winshell
