/*
 * Allocates Bitmap pixels in one of three ways: cairo's own image surface, an anonymous mapping
 * aligned to a large page with optional spare bytes before the pixels, or caller memory with a
 * release callback. It converts between cairo's premultiplied native-endian ARGB32 words and
 * straight RGBA. Each accessor flushes the surface before it reads raw bytes, and setPixel marks
 * the surface dirty after writing, so cairo drawing and direct pixel access can interleave. The
 * destructor finishes the surface before the mapping is unmapped or the release callback runs.
 */
#include "platform/bitmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace addon::platform {

namespace {
// cairo's image surfaces stop at 32767 pixels a side.
constexpr int kMaxSide = 32767;

std::uint8_t Unpremultiply(std::uint32_t c, std::uint32_t a) {
  // Rounds to nearest; for example, c 64 at alpha 128 gives (16320 + 64) / 128 = 128. A fully
  // transparent pixel reads as black.
  return a == 0 ? 0 : static_cast<std::uint8_t>((c * 255 + a / 2) / a);
}
}  // namespace

std::shared_ptr<Bitmap> Bitmap::create(int w, int h) {
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return nullptr;
  // Screen- and image-sized bitmaps (a decoded screenshot, a window's pixels) take large pages:
  // faulting in a 6000 x 4000 bitmap page by page took longer than decoding a JPEG into it.
  constexpr std::size_t kLargeBitmap = 4 << 20;
  // Bitmaps of at least 4 MiB try the mapped path first and fall back to cairo's own allocation if
  // that fails.
  if (static_cast<std::size_t>(w) * h * 4 >= kLargeBitmap) {
    if (auto bitmap = createWithScratch(w, h, 0)) return bitmap;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::shared_ptr<Bitmap>(new Bitmap(s, w, h));
}

std::shared_ptr<Bitmap> Bitmap::createWithScratch(int w, int h, std::size_t scratch) {
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return nullptr;
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  const std::size_t size = scratch + stride * h;
  // Fresh pages from the system are zero, so the pixels start transparent at no cost. Large pages
  // where the system offers them: a 5K bitmap is otherwise some 14,000 page faults when first
  // drawn, slower than the drawing itself.
  constexpr std::size_t kLargePage = 2 << 20;
  // The span is one large page longer than needed, so a large-page-aligned start always fits
  // inside it.
  const std::size_t span = size + kLargePage;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  // Start on a large-page boundary and give back the rest of the span.
  const auto at = reinterpret_cast<std::uintptr_t>(mapped);
  // Rounds up to the next 2 MiB boundary. If mmap returns 1 MiB past a boundary, the 1 MiB head is
  // unmapped, and the tail is span minus that 1 MiB minus size.
  const std::uintptr_t start = (at + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
  if (start > at) ::munmap(mapped, start - at);
  if (const std::size_t tail = span - (start - at) - size; tail > 0) {
    ::munmap(reinterpret_cast<void*>(start + size), tail);
  }
  auto* memory = reinterpret_cast<std::uint8_t*>(start);
#ifdef MADV_HUGEPAGE
  ::madvise(memory, size, MADV_HUGEPAGE);
#endif
  // The surface begins after the scratch bytes, so scratchAndPixels covers both while cairo sees
  // only the pixels.
  cairo_surface_t* s = cairo_image_surface_create_for_data(memory + scratch, CAIRO_FORMAT_ARGB32, w,
                                                           h, static_cast<int>(stride));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    ::munmap(memory, size);
    return nullptr;
  }
  std::shared_ptr<Bitmap> bitmap(new Bitmap(s, w, h));
  bitmap->memory_ = memory;
  bitmap->memorySize_ = size;
  bitmap->scratch_ = scratch;
  return bitmap;
}

std::shared_ptr<Bitmap> Bitmap::createOnMemory(int w, int h, std::uint8_t* pixels, int stride,
                                               std::function<void()> release) {
  // The release callback runs on every failure as well, so the caller's memory is handed back
  // whether or not a bitmap comes out.
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || !pixels || stride < w * 4) {
    if (release) release();
    return nullptr;
  }
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, w, h, stride);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    if (release) release();
    return nullptr;
  }
  std::shared_ptr<Bitmap> bitmap(new Bitmap(s, w, h));
  bitmap->release_ = std::move(release);
  return bitmap;
}

void Bitmap::populateRows(int first, int end) const {
#ifdef MADV_POPULATE_WRITE
  first = std::clamp(first, 0, height_);
  end = std::clamp(end, first, height_);
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  // Only bitmaps from createWithScratch own memory_; the others return here.
  if (!memory_ || first == end) return;
  // The pages' contents are not touched: the writing thread may be in them already.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded down to a page boundary. Example: with 1000 pixel rows (stride 4000),
  // rows [10, 20) cover bytes 40000 to 80000 after the scratch.
  const auto from =
      reinterpret_cast<std::uintptr_t>(memory_ + scratch_ + first * stride) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(memory_ + scratch_ + end * stride);
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)first;
  (void)end;
#endif
}

Bitmap::~Bitmap() {
  if (memory_ || release_)
    cairo_surface_finish(surface_);  // nothing may reach the memory after this
  cairo_surface_destroy(surface_);
  // Unmapping and release come after the surface is destroyed.
  if (memory_) ::munmap(memory_, memorySize_);
  if (release_) release_();
}

RGBA Bitmap::pixelAt(int x, int row) const {
  if (x < 0 || row < 0 || x >= width_ || row >= height_) return {};
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  // The word holds alpha in its top 8 bits, then red, green and blue.
  const std::uint32_t px = reinterpret_cast<const std::uint32_t*>(data + row * stride)[x];
  const std::uint32_t a = px >> 24;
  return {Unpremultiply((px >> 16) & 0xff, a), Unpremultiply((px >> 8) & 0xff, a),
          Unpremultiply(px & 0xff, a), static_cast<std::uint8_t>(a)};
}

void Bitmap::setPixel(int x, int row, RGBA c) {
  if (x < 0 || row < 0 || x >= width_ || row >= height_) return;
  cairo_surface_flush(surface_);
  unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  // Premultiplies with rounding; for example, 255 at alpha 128 gives (32640 + 127) / 255 = 128.
  auto pre = [&](std::uint8_t v) { return static_cast<std::uint32_t>((v * c.a + 127) / 255); };
  reinterpret_cast<std::uint32_t*>(data + row * stride)[x] =
      (std::uint32_t{c.a} << 24) | (pre(c.r) << 16) | (pre(c.g) << 8) | pre(c.b);
  cairo_surface_mark_dirty(surface_);
}

std::vector<std::uint8_t> Bitmap::rgbaData() const {
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * height_ * 4);
  std::uint8_t* o = out.data();
  for (int row = 0; row < height_; ++row) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(data + row * stride);
    for (int x = 0; x < width_; ++x, o += 4) {
      const std::uint32_t px = in[x];
      const std::uint32_t a = px >> 24;
      // Opaque pixels are already straight, so the division is skipped.
      if (a == 255) {
        o[0] = (px >> 16) & 0xff;
        o[1] = (px >> 8) & 0xff;
        o[2] = px & 0xff;
      } else {
        o[0] = Unpremultiply((px >> 16) & 0xff, a);
        o[1] = Unpremultiply((px >> 8) & 0xff, a);
        o[2] = Unpremultiply(px & 0xff, a);
      }
      o[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

}  // namespace addon::platform
