#pragma once
// Blocking socket helpers for the tests, each bounded by kIoBound so that no test can hang.
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lumaq::netstack::test {

inline constexpr auto kIoBound = std::chrono::seconds(60);

// Writes every byte (a peer that is gone is an error, not a signal); false on an error or when the bound passes.
bool writeAll(int fd, std::span<const uint8_t> data);
// Reads until n bytes, EOF, an error or the bound; returns what arrived.
std::vector<uint8_t> readUpTo(int fd, size_t n);
// Reads until EOF (or an error or the bound); returns what arrived.
std::vector<uint8_t> readToEof(int fd);
// Waits until the socket is readable (data, EOF or an error); false when the bound passes.
bool waitReadable(int fd);
// n bytes of a sequence that depends on the seed, so a lost, doubled or reordered block shows.
std::vector<uint8_t> pattern(size_t n, uint32_t seed);
std::vector<uint8_t> bytesOf(std::string_view text);

}  // namespace lumaq::netstack::test
