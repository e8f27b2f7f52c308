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

// A listener hears of finished rows in batches: each notice may wake the threads that draw.
constexpr JDIMENSION kRowsPerNotice = 32;

// One row of CMYK samples to cairo's pixels, without a colour profile: each of red, green and blue
// is what its ink and the black ink leave of the paper. Files that carry the APP14 marker (YCCK
// ones always) store the samples inverted, 255 meaning no ink; the others store ink amounts.
// The row may be converted in place.
void CMYKRowToBGRA(const JSAMPLE* cmyk, unsigned char* bgra, JDIMENSION width, bool inverted) {
  auto left = [inverted](JSAMPLE s) { return inverted ? unsigned{s} : 255u - s; };
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgra += 4) {
    const unsigned c = left(cmyk[0]), m = left(cmyk[1]), y = left(cmyk[2]), k = left(cmyk[3]);
    auto channel = [k](unsigned v) { return static_cast<unsigned char>((v * k + 127) / 255); };
    bgra[0] = channel(y);
    bgra[1] = channel(m);
    bgra[2] = channel(c);
    bgra[3] = 255;
  }
}

}  // namespace

bool LooksLikeJPEG(std::span<const std::uint8_t> data) {
  return data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff;
}

std::shared_ptr<Bitmap> DecodeJPEG(std::span<const std::uint8_t> data, DecodeListener* listener) {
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
  // The library turns greyscale and YCbCr into cairo's order itself; CMYK (and YCCK, which it
  // turns into CMYK) it hands over as is.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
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
  if (listener) listener->started(*slot, std::nullopt, std::nullopt);
  // A CMYK row has the width of a cairo row (4 bytes a pixel): it is converted where it lies.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = dst + static_cast<std::size_t>(cinfo.output_scanline) * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) == 1 && cmyk)
      CMYKRowToBGRA(row, row, cinfo.output_width, cinfo.saw_Adobe_marker);
    if (listener && cinfo.output_scanline % kRowsPerNotice == 0)
      listener->rowsDone(static_cast<int>(cinfo.output_scanline));
  }
  if (listener) {
    listener->rowsDone(static_cast<int>(cinfo.output_height));
  } else {
    cairo_surface_mark_dirty(s);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(*slot);
}

}  // namespace addon::platform
