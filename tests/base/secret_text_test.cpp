/*
 * Checks that secrets leave no bytes behind in memory. A recording allocator copies each block's
 * contents at the moment the secret gives it back, so a test can look at released storage without
 * touching freed memory. The record is shared by all copies of the allocator and must outlive the
 * secrets that use it.
 */
#include "base/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/wipe.h"

namespace lumaq {
namespace {

// What the secret's storage held when it was given back.
struct Returns {
  std::vector<std::string> bytes;
};

// Hands out ordinary memory and records its contents on the way back.
template <class T>
struct Recording {
  using value_type = T;
  // A pointer, so that copies and rebound versions of the allocator write to the same record.
  Returns* seen;
  explicit Recording(Returns* r) : seen(r) {}
  template <class U>
  Recording(const Recording<U>& o) : seen(o.seen) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    // The copy has to be taken before the next line, after which the block may no longer be read.
    seen->bytes.emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // Equal allocators may free each other's memory, which holds here as all blocks come from
  // std::allocator.
  bool operator==(const Recording& o) const { return seen == o.seen; }
};

using Secret = BasicSecretText<Recording<char>>;

bool allZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

TEST(SecretText, StorageIsWipedOnEveryWayOut) {
  Returns seen;
  const Recording<char> alloc(&seen);
  { Secret destroyed(std::string("launch-key-1"), alloc); }
  Secret cleared(std::string("cookie-22"), alloc);
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  Secret replaced(std::string("token-333"), alloc);
  // The old block of token-333 goes back, while the temporary's block is handed over rather than
  // copied.
  replaced = Secret(std::string("token-4444"), alloc);
  EXPECT_EQ(replaced.reveal(), "token-4444");

  // Three blocks came back: launch-key-1 with 12 bytes, then cookie-22 and token-333 with 9 each.
  // The block of token-4444 is still held, so a fourth entry would mean an extra copy was made.
  ASSERT_EQ(seen.bytes.size(), 3u);
  const size_t sizes[] = {12, 9, 9};
  for (size_t i = 0; i < seen.bytes.size(); ++i) {
    // The size matters too, as allZero is also true of an empty string.
    EXPECT_EQ(seen.bytes[i].size(), sizes[i]) << i;
    EXPECT_TRUE(allZero(seen.bytes[i])) << i;
  }
}

TEST(SecretText, MovesHandTheStorageOverAndCopiesAreTheirOwn) {
  Returns seen;
  const Recording<char> alloc(&seen);
  Secret first(std::string("private-key="), alloc);
  Secret moved(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
  EXPECT_EQ(first.reveal(), "");
  EXPECT_EQ(moved.reveal(), "private-key=");
  EXPECT_TRUE(seen.bytes.empty()) << "a move gives nothing back";

  Secret copy(moved);
  // Different addresses show that the copy has its own block, so clearing the original below can't
  // reach it.
  EXPECT_NE(copy.reveal().data(), moved.reveal().data());
  moved.clear();
  EXPECT_EQ(copy.reveal(), "private-key=");
}

TEST(SecretText, TheStringItCameInIsWipedNotStolen) {
  std::string text(64, 'k');  // beyond any short-string buffer
  const size_t capacity = text.capacity();
  SecretText s(std::move(text));
  EXPECT_EQ(s.reveal(), std::string(64, 'k'));
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the constructor wipes it
  EXPECT_EQ(text.capacity(), capacity) << "the buffer stays with the string, wiped";
  EXPECT_TRUE(SecretText().empty());
  EXPECT_TRUE(SecretText(std::string()).empty());
}

TEST(Wipe, ScopeGuardAndStringsLeaveZeros) {
  std::array<uint8_t, 32> key;
  // Starting from non-zero bytes makes a wipe that did nothing show up.
  key.fill(0xA5);
  { WipeOnExit wiped(key); }
  EXPECT_EQ(key, (std::array<uint8_t, 32>{}));

  std::string text = "a private key, as text";
  wipe(text);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace lumaq
