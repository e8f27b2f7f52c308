#include "platform/jpeg_codec.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <bit>
#include <csetjmp>

namespace addon::platform {

namespace {

// cairo's ARGB32 pixel is a native 32-bit word; on little-endian machines its bytes are B, G, R, A.
static_assert(std::endian::native == std::endian::little);

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void Silence(j_common_ptr, int) {}

}  // namespace

bool LooksLikeJPEG(std::span<const std::uint8_t> data) {
  return data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff;
}

std::shared_ptr<Bitmap> DecodeJPEG(std::span<const std::uint8_t> data) {
  if (!LooksLikeJPEG(data)) return nullptr;
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnError;
  err.base.emit_message = Silence;
  // Held outside the jump's reach: a longjmp skips destructors, so the result lives in a slot that
  // is released normally after the jump.
  auto slot = std::make_unique<std::shared_ptr<Bitmap>>();
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  *slot =
      Bitmap::create(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  if (!*slot) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  cairo_surface_t* s = (*slot)->surface();
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = dst + static_cast<std::size_t>(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  cairo_surface_mark_dirty(s);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(*slot);
}

}  // namespace addon::platform
