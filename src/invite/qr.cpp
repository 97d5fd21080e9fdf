/*
 * Turns text into a QR symbol and the symbol into a PNG. The text is encoded as a single segment,
 * whose mode depends on its characters; the resulting module grid is scaled up with a white border
 * into packed rows, which bilevelPNG compresses. Encoder failures come back as errors, and the
 * encoder's objects are freed by their owning pointers on every path.
 */
#include "invite/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "invite/png_write.h"

namespace lumaq::invite {
namespace {

constexpr QRecLevel kLevel = QR_ECLEVEL_M;
constexpr int kAutoVersion = 0;  // the encoder takes the smallest version that holds the data
constexpr uint32_t kModulePixels = 6;
constexpr uint32_t kQuietModules = 4;

constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// Tries the densest mode first: "2024" is numeric, "ROOM 7" alphanumeric, and one lowercase letter
// makes the whole text 8-bit.
QRencodeMode modeFor(std::string_view text) {
  auto all = [&](auto pred) {
    for (char c : text) {
      if (!pred(c)) return false;
    }
    return true;
  };
  if (all([](char c) { return c >= '0' && c <= '9'; })) return QR_MODE_NUM;
  if (all([](char c) { return kAlphanumeric.find(c) != std::string_view::npos; })) return QR_MODE_AN;
  return QR_MODE_8;
}

struct InputFree {
  void operator()(QRinput* in) const { QRinput_free(in); }
};
struct CodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
using Code = std::unique_ptr<QRcode, CodeFree>;

Error encoderError(int err) {
  if (err == ERANGE) return Error("text too long to encode as QR");
  return wrap("qr", sysError(err));
}

Result<Code> encode(std::string_view text) {
  // The encoder takes an int length, so a larger size must be refused before the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return fail(encoderError(ERANGE));
  std::unique_ptr<QRinput, InputFree> in(QRinput_new2(kAutoVersion, kLevel));
  if (!in) return fail(encoderError(errno));
  // The empty text is a symbol without data; the encoder refuses an empty segment.
  if (!text.empty() && QRinput_append(in.get(), modeFor(text), static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    return fail(encoderError(errno));
  }
  Code code(QRcode_encodeInput(in.get()));
  if (!code) return fail(encoderError(errno));
  return code;
}

// One packed image row per pixel row: modules as kModulePixels squares inside
// the quiet zone, a set bit white.
std::vector<uint8_t> draw(const QRcode& code, uint32_t side) {
  const uint32_t modules = static_cast<uint32_t>(code.width);
  const size_t stride = (side + 7) / 8;
  std::vector<uint8_t> rows(stride * side, 0);
  for (uint32_t y = 0; y < side; ++y) {
    uint8_t* row = rows.data() + y * stride;
    for (uint32_t x = 0; x < side; ++x) {
      uint32_t mx = x / kModulePixels, my = y / kModulePixels;
      bool inside =
          mx >= kQuietModules && mx < kQuietModules + modules && my >= kQuietModules && my < kQuietModules + modules;
      // The lowest bit of a module byte is its colour, 1 for dark; the rest are flags. Testing
      // inside first keeps the index within the symbol.
      bool dark = inside && (code.data[(my - kQuietModules) * modules + (mx - kQuietModules)] & 1) != 0;
      // Rows start all black and light pixels are set: x = 10 sets 0x20 in byte 1.
      if (!dark) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return rows;
}

}  // namespace

Result<std::vector<uint8_t>> QRPNG(std::string_view text) {
  auto code = encode(text);
  if (!code) return fail(code.error());
  // The quiet zone counts on both sides: 21 modules give 6 * (21 + 8) = 174 pixels.
  const uint32_t side = kModulePixels * (static_cast<uint32_t>((*code)->width) + 2 * kQuietModules);
  return bilevelPNG(side, side, draw(**code, side));
}

}  // namespace lumaq::invite
