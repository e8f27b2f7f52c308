// x_screenshot OUT.png [X Y WIDTH HEIGHT]: writes what the X screen shows (the whole root window,
// or the part given in pixels) as an opaque PNG. A test tool: the tests of the add-on on a real
// display compare it with the headless render.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bitmap.h"
#include "platform/png_codec.h"
#include "platform/render.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: x_screenshot OUT.png [X Y WIDTH HEIGHT]\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_screenshot: no X display\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  int x = 0, y = 0, w = screen->width_in_pixels, h = screen->height_in_pixels;
  if (argc == 6) {
    x = std::atoi(argv[2]);
    y = std::atoi(argv[3]);
    w = std::atoi(argv[4]);
    h = std::atoi(argv[5]);
  }
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), ~0u),
      nullptr);
  auto bitmap = addon::platform::Bitmap::create(w, h);
  // 24-bit screens hand out 32 bits per pixel, blue first.
  if (!image || !bitmap || xcb_get_image_data_length(image) < 4 * w * h) {
    std::fprintf(stderr, "x_screenshot: cannot read the screen\n");
    return 1;
  }
  const std::uint8_t* data = xcb_get_image_data(image);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const std::uint8_t* p = data + 4 * (row * w + col);
      bitmap->setPixel(col, row, {p[2], p[1], p[0], 255});
    }
  }
  std::free(image);
  xcb_disconnect(c);
  return addon::platform::WriteFile(argv[1], addon::platform::EncodePNG(*bitmap)) ? 0 : 1;
}
