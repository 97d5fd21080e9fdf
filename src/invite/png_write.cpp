/*
 * Packs 1-bit rows into a PNG held in memory. libpng hands its output and any error text to
 * callbacks, which store both in one Sink on bilevelPNG's stack. An error jumps back into
 * bilevelPNG, which frees libpng's structures and returns the text.
 */
#include "invite/png_write.h"

#include <png.h>

#include <csetjmp>
#include <string>

namespace lumaq::invite {
namespace {

struct Sink {
  std::vector<uint8_t> bytes;
  std::string error;
};

void onWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + len);
}

void onFlush(png_structp) {}

// libpng's errors end in a longjmp back to bilevelPNG; the text is kept
// instead of being printed.
void onError(png_structp png, png_const_charp msg) {
  static_cast<Sink*>(png_get_error_ptr(png))->error = msg;
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

}  // namespace

Result<std::vector<uint8_t>> bilevelPNG(uint32_t width, uint32_t height, std::span<const uint8_t> rows) {
  const size_t stride = (width + 7) / 8;
  // A width of 174 gives 22 bytes a row, the last 2 bits unused. The row pointers below stay
  // inside the span because of this check.
  if (rows.size() != stride * height) return fail("png: the rows do not match the image size");

  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
  if (png == nullptr) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png: out of memory");
  }
  // The sink and both pointers are set before this point, so they are still valid after a jump,
  // which skips no destructors.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("png: " + sink.error);
  }
  png_set_write_fn(png, &sink, onWrite, onFlush);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows.data() + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

}  // namespace lumaq::invite
