// ChaCha20-Poly1305 as the data path uses it, on one core: packets sealed in
// place and opened from the datagram into a buffer of their own, at full size
// (1,420 bytes) and at the size of a bare acknowledgement. OpenSSL's EVP
// interface against libsodium, which the engine uses today, in the same run;
// both are checked to make the same bytes before anything is timed.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPacket = 1420;
constexpr size_t kTag = crypto_aead_chacha20poly1305_IETF_ABYTES;
constexpr size_t kNonce = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
constexpr size_t kAckPacket = 48;
// Short rounds, many of them, the two libraries side by side in each: a
// change of the machine's load falls on both.
constexpr size_t kPacketsPerRound = 5'000;
constexpr int kRounds = 21;
constexpr double kMB = 1e6;

using Nonce = std::array<uint8_t, kNonce>;

// The transport nonce: four zero bytes, then the counter, little-endian.
Nonce nonceOf(uint64_t counter) {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

struct Sodium {
  const uint8_t* key;
  void seal(uint64_t counter, uint8_t* data, size_t size) {
    const Nonce n = nonceOf(counter);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(data, data + size, nullptr, data, size, nullptr, 0, nullptr,
                                                       n.data(), key);
  }
  bool open(uint64_t counter, const uint8_t* in, size_t size, uint8_t* out) {
    const Nonce n = nonceOf(counter);
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, size, in + size, nullptr, 0, n.data(),
                                                              key) == 0;
  }
};

// One context per direction with the session key set once, as a session
// would keep them; each packet sets only its nonce.
class OpenSsl {
 public:
  explicit OpenSsl(const uint8_t* key) {
    cipher_.reset(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    if (!cipher_ || !EVP_EncryptInit_ex(enc_.get(), cipher_.get(), nullptr, key, nullptr) ||
        !EVP_DecryptInit_ex(dec_.get(), cipher_.get(), nullptr, key, nullptr))
      ok_ = false;
  }
  bool ok() const { return ok_; }
  void seal(uint64_t counter, uint8_t* data, size_t size) {
    const Nonce n = nonceOf(counter);
    int len = 0;
    ok_ &= EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, nullptr, n.data()) == 1;
    ok_ &= EVP_EncryptUpdate(enc_.get(), data, &len, data, static_cast<int>(size)) == 1;
    ok_ &= EVP_EncryptFinal_ex(enc_.get(), data + len, &len) == 1;
    ok_ &= EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_AEAD_GET_TAG, kTag, data + size) == 1;
  }
  bool open(uint64_t counter, const uint8_t* in, size_t size, uint8_t* out) {
    const Nonce n = nonceOf(counter);
    // The tag is only read, whatever the interface's type says.
    uint8_t* tag = const_cast<uint8_t*>(in + size);
    int len = 0;
    return EVP_DecryptInit_ex(dec_.get(), nullptr, nullptr, nullptr, n.data()) == 1 &&
           EVP_CIPHER_CTX_ctrl(dec_.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
           EVP_DecryptUpdate(dec_.get(), out, &len, in, static_cast<int>(size)) == 1 &&
           EVP_DecryptFinal_ex(dec_.get(), out + len, &len) == 1;
  }

 private:
  struct FreeCipher {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  };
  struct FreeCtx {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER, FreeCipher> cipher_;
  std::unique_ptr<EVP_CIPHER_CTX, FreeCtx> enc_{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, FreeCtx> dec_{EVP_CIPHER_CTX_new()};
  bool ok_ = true;
};

// Both make the same bytes, each opens what the other sealed, and neither
// opens an altered packet.
template <class A, class B>
bool agree(A& a, B& b) {
  std::vector<uint8_t> plain(kPacket), x(kPacket + kTag), y(kPacket + kTag), out(kPacket);
  for (uint64_t counter : {0ull, 1ull, 0x0123456789abcdefull}) {
    for (size_t i = 0; i < kPacket; ++i) plain[i] = static_cast<uint8_t>(i * 7 + counter);
    std::ranges::copy(plain, x.begin());
    std::ranges::copy(plain, y.begin());
    a.seal(counter, x.data(), kPacket);
    b.seal(counter, y.data(), kPacket);
    if (x != y) return false;
    if (!b.open(counter, x.data(), kPacket, out.data()) || out != plain) return false;
    if (!a.open(counter, y.data(), kPacket, out.data()) || out != plain) return false;
    x[3] ^= 1;
    if (a.open(counter, x.data(), kPacket, out.data()) || b.open(counter, x.data(), kPacket, out.data())) return false;
  }
  return true;
}

double mbPerSecond(size_t bytes, Clock::time_point start) {
  return static_cast<double>(bytes) / kMB / std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Aead>
double sealRate(Aead& aead, std::vector<uint8_t>& buf, size_t size, uint64_t& counter) {
  const auto start = Clock::now();
  for (size_t i = 0; i < kPacketsPerRound; ++i) aead.seal(counter++, buf.data(), size);
  return mbPerSecond(kPacketsPerRound * size, start);
}

// Opens packets sealed beforehand; every one must authenticate.
template <class Aead>
double openRate(Aead& aead, const std::vector<std::vector<uint8_t>>& sealed, std::vector<uint8_t>& buf, size_t size,
                bool& ok) {
  const auto start = Clock::now();
  for (size_t i = 0; i < kPacketsPerRound; ++i)
    ok &= aead.open(i % sealed.size(), sealed[i % sealed.size()].data(), size, buf.data());
  return mbPerSecond(kPacketsPerRound * size, start);
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// Medians over the rounds; a ratio is the median of the rounds' own ratios.
struct Rates {
  double sealSodium, sealOpenSsl, sealRatio, openSodium, openOpenSsl, openRatio;
};

std::optional<Rates> measure(Sodium& sodium, OpenSsl& openssl, size_t size) {
  // Few enough to stay in the cache, as a packet just read from the socket is.
  constexpr size_t kRing = 64;
  std::vector<std::vector<uint8_t>> sealed(kRing, std::vector<uint8_t>(size + kTag, 0x5a));
  for (size_t i = 0; i < kRing; ++i) sodium.seal(i, sealed[i].data(), size);
  std::vector<uint8_t> buf(size + kTag, 0x5a);
  uint64_t counter = 0;
  bool ok = true;
  std::vector<double> ss, so, sr, os, oo, orr;
  for (int r = 0; r < kRounds; ++r) {
    ss.push_back(sealRate(sodium, buf, size, counter));
    so.push_back(sealRate(openssl, buf, size, counter));
    sr.push_back(so.back() / ss.back());
    os.push_back(openRate(sodium, sealed, buf, size, ok));
    oo.push_back(openRate(openssl, sealed, buf, size, ok));
    orr.push_back(oo.back() / os.back());
  }
  if (!ok || !openssl.ok()) return std::nullopt;
  return Rates{median(ss), median(so), median(sr), median(os), median(oo), median(orr)};
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_KEYBYTES> key{};
  randombytes_buf(key.data(), key.size());
  Sodium sodium{key.data()};
  OpenSsl openssl(key.data());
  if (!openssl.ok() || !agree(sodium, openssl) || !openssl.ok()) {
    std::fprintf(stderr, "OpenSSL and libsodium do not agree on ChaCha20-Poly1305\n");
    return 1;
  }
  fmt::print("ChaCha20-Poly1305 on one core, medians of {} rounds of {} packets ({}, libsodium {})\n", kRounds,
             kPacketsPerRound, OpenSSL_version(OPENSSL_VERSION), sodium_version_string());
  // Full-size packets, and the 48 bytes a bare TCP acknowledgement is padded to.
  for (size_t size : {kPacket, kAckPacket}) {
    const auto r = measure(sodium, openssl, size);
    if (!r) {
      std::fprintf(stderr, "a packet failed to open\n");
      return 1;
    }
    constexpr auto kLine =
        "  {:4}-byte {}  OpenSSL {:7.1f} MB/s  libsodium {:7.1f} MB/s  ratio OpenSSL/libsodium {:5.2f}\n";
    fmt::print(kLine, size, "seal", r->sealOpenSsl, r->sealSodium, r->sealRatio);
    fmt::print(kLine, size, "open", r->openOpenSsl, r->openSodium, r->openRatio);
    fmt::print("figure share aead_seal_{}_mb_per_s {:.4f} {:.4f} 0\n", size, r->sealOpenSsl, r->sealSodium);
    fmt::print("figure share aead_open_{}_mb_per_s {:.4f} {:.4f} 0\n", size, r->openOpenSsl, r->openSodium);
  }
  return 0;
}
