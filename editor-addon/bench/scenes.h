// Screenshots for the benchmarks, drawn with cairo and pango at any size, and a canvas with shapes
// drawn on them through the input API. The photographs come from the mate-backgrounds package;
// without it those scenes are null.
#pragma once

#include <pango/pangocairo.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "editor/editor_canvas_view.h"
#include "platform/image.h"
#include "platform/input.h"
#include "platform/window.h"

namespace bench {

using addon::editor::EditorCanvasView;
using namespace addon::platform;

// A 5K screenshot: a Retina capture of a 2560 x 1440 point display.
constexpr int kImageW = 5120;
// Default size for MakeScene; MakeCanvas puts the image in a 2560 x 1440 point window at backing
// scale 2, half of each.
constexpr int kImageH = 2880;
// Joined directly to the names in MakePhoto and MakeDesktop, so it must keep its trailing slash.
constexpr const char* kPhotoDir = "/usr/share/backgrounds/mate/";

// Each scene builder covers the whole w x h area, so no scene depends on what Bitmap::create
// leaves in the pixels.
inline std::shared_ptr<Bitmap> Blank(int w, int h) {
  auto bitmap = Bitmap::create(w, h);
  return bitmap;
}

// Draws one Pango layout with its top-left corner at (x, y), in a font given as a Pango
// description string such as "Sans 20". The layout and description are made and freed on every
// call.
inline void Text(cairo_t* cr, double x, double y, const std::string& font, const std::string& text,
                 double r, double g, double b) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string(font.c_str());
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

// Adds a closed rounded-rectangle sub-path, traced from the top-right corner, for the caller to
// fill. cairo_new_sub_path keeps the first arc from being joined by a line to any current point.
inline void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A window of an application at 2x: title bar, sidebar with labels, a toolbar of buttons and a
// list of rows with text.
inline void AppWindow(cairo_t* cr, double x, double y, double w, double h) {
  // The shadow comes first: the same shape offset by (8, 16) at 25% black. The body painted next
  // covers all of it except the right and bottom edges.
  cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
  RoundRect(cr, x + 8, y + 16, w, h, 20);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.98, 0.98, 0.99);
  RoundRect(cr, x, y, w, h, 20);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.92, 0.92, 0.93);
  // The title band starts 20 below the top, so the rounded top corners keep the body colour.
  cairo_rectangle(cr, x, y + 20, w, 84);
  cairo_fill(cr);
  const double lights[3][3] = {{1, 0.37, 0.34}, {1, 0.74, 0.18}, {0.16, 0.79, 0.26}};
  for (int i = 0; i < 3; ++i) {
    cairo_set_source_rgb(cr, lights[i][0], lights[i][1], lights[i][2]);
    cairo_arc(cr, x + 40 + i * 40, y + 52, 12, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  for (int i = 0; i < 6; ++i) {
    cairo_set_source_rgb(cr, 0.85, 0.86, 0.88);
    // Six buttons 150 apart from x + 260; the last ends at x + 1130, well inside the 2400 to 2700
    // widths used here.
    RoundRect(cr, x + 260 + i * 150, y + 34, 120, 44, 10);
    cairo_fill(cr);
    Text(cr, x + 280 + i * 150, y + 40, "Sans 20", i % 2 ? "Share" : "Edit", 0.2, 0.2, 0.2);
  }
  cairo_set_source_rgb(cr, 0.94, 0.94, 0.96);
  cairo_rectangle(cr, x, y + 104, 420, h - 124);
  cairo_fill(cr);
  static const char* kSide[] = {"Favourites", "Recents",  "Applications", "Desktop",  "Documents",
                                "Downloads",  "Pictures", "Music",        "Projects", "Shared"};
  // Stops after ten labels, or once a slot would come within 40 of the bottom. With h = 1500 all
  // ten fit: 150 + 9 * 64 = 726.
  for (int i = 0; i < 10 && 150 + i * 64 < h - 40; ++i) {
    cairo_set_source_rgb(cr, 0.3 + i * 0.05, 0.5, 0.9 - i * 0.05);
    cairo_rectangle(cr, x + 30, y + 140 + i * 64, 28, 28);
    cairo_fill(cr);
    Text(cr, x + 76, y + 134 + i * 64, "Sans 22", kSide[i], 0.15, 0.15, 0.15);
  }
  // Rows continue while the next row's bottom stays under h. With h = 1700, (i + 1) * 56 < 1570
  // holds up to i = 27, so 28 rows are drawn; odd rows get a tinted band.
  for (int i = 0; 130 + (i + 1) * 56 < h; ++i) {
    if (i % 2) {
      cairo_set_source_rgb(cr, 0.95, 0.96, 0.98);
      cairo_rectangle(cr, x + 420, y + 120 + i * 56, w - 420, 56);
      cairo_fill(cr);
    }
    // The year 2020 + i alone makes each row's text differ.
    Text(cr, x + 460, y + 130 + i * 56, "Sans 20",
         "Report " + std::to_string(2020 + i) + " final draft (" + std::to_string(i * 37 % 900) +
             " KB)    Modified today at " + std::to_string(9 + i % 12) + ":" +
             std::to_string(10 + i * 7 % 50),
         0.1, 0.1, 0.1);
  }
}

// A flat background, twelve coloured rectangles whose positions wrap modulo w and h, then two
// overlapping app windows at fixed positions. On smaller pictures cairo clips whatever runs past
// the edges.
inline std::shared_ptr<Bitmap> MakeUI(int w, int h) {
  auto bitmap = Blank(w, h);
  cairo_t* cr = cairo_create(bitmap->surface());
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.96);
  cairo_paint(cr);
  for (int i = 0; i < 12; ++i) {
    cairo_set_source_rgb(cr, (i * 37 % 100) / 100.0, (i * 53 % 100) / 100.0,
                         (i * 71 % 100) / 100.0);
    // For i = 1 at 5120 x 2880 the rectangle is at (613, 397) and measures 410 x 205.
    cairo_rectangle(cr, (i * 613) % w, (i * 397) % h, 400 + i * 10, 200 + i * 5);
    cairo_fill(cr);
  }
  AppWindow(cr, 300, 200, 2600, 1700);
  AppWindow(cr, 2200, 900, 2600, 1800);
  cairo_destroy(cr);
  return bitmap;
}

// A white page with a numbered code column and a prose column from x = 2700; the number of lines
// grows with h.
inline std::shared_ptr<Bitmap> MakeText(int w, int h) {
  auto bitmap = Blank(w, h);
  cairo_t* cr = cairo_create(bitmap->surface());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  static const char* kCode[] = {
      "  for (const auto& shape : _shapes) drawShape(*shape, d.origin, sx, sy, lw);",
      "  if (!bitmap || !context) return std::nullopt;",
      "// Encodes the bitmap as PNG; the rows are filtered and compressed in one pass.",
      "    const std::uint32_t a = px >> 24;",
      "std::vector<std::uint8_t> EncodePNG(const Bitmap& bitmap) {",
  };
  static const char* kProse =
      "The export is what the Done button hands to the host application as PNG bytes. Each shape "
      "is drawn through a mapping from view coordinates into the target.";
  for (int line = 0; line * 44 < h - 60; ++line) {
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.55);
    Text(cr, 40, 20 + line * 44, "Monospace 20", std::to_string(line + 1), 0.5, 0.5, 0.5);
    Text(cr, 160, 20 + line * 44, "Monospace 20", kCode[line % 5], 0.1 + (line % 3) * 0.2, 0.1,
         0.3 + (line % 2) * 0.4);
    // Every seventh line (line % 7 == 6) draws an empty prose string.
    Text(cr, 2700, 20 + line * 44, "Serif 22", line % 7 == 6 ? "" : kProse, 0.1, 0.1, 0.1);
  }
  cairo_destroy(cr);
  return bitmap;
}

// Reads the whole file into memory; a missing file just leaves the data empty. Null comes back
// whenever Image::fromData yields no image.
inline std::shared_ptr<Bitmap> LoadPhoto(const std::string& name) {
  std::ifstream in(kPhotoDir + name, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  auto image = Image::fromData(data);
  return image ? image->representation() : nullptr;
}

// A photograph filling the picture: cropped when larger, scaled up when smaller.
inline void PaintPhoto(cairo_t* cr, const Bitmap& photo, int w, int h) {
  // Scales up only, never below 1. A larger photo is drawn at its own size from the top-left
  // corner, with the rest cropped. Example: 5640 x 3172 onto 5120 x 2880 gives ratios of about
  // 0.91 each, so the scale is 1.
  const double scale =
      std::max(1.0, std::max(double(w) / photo.pixelsWide(), double(h) / photo.pixelsHigh()));
  // save and restore keep the scale from reaching later drawing on cr, such as MakeDesktop's menu
  // bar and windows.
  cairo_save(cr);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, photo.surface(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Null when the photo cannot be loaded; MakeScene passes that through.
inline std::shared_ptr<Bitmap> MakePhoto(int w, int h) {
  auto photo = LoadPhoto("abstract/Elephants_5640x3172.jpg");
  if (!photo) return nullptr;
  auto bitmap = Blank(w, h);
  cairo_t* cr = cairo_create(bitmap->surface());
  PaintPhoto(cr, *photo, w, h);
  cairo_destroy(cr);
  return bitmap;
}

// The photo as wallpaper, then a menu bar 50 high at 85% opacity, then two app windows.
inline std::shared_ptr<Bitmap> MakeDesktop(int w, int h) {
  auto photo = LoadPhoto("nature/TwoWings.jpg");
  if (!photo) return nullptr;
  auto bitmap = Blank(w, h);
  cairo_t* cr = cairo_create(bitmap->surface());
  PaintPhoto(cr, *photo, w, h);
  cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, 0.85);
  cairo_rectangle(cr, 0, 0, w, 50);
  cairo_fill(cr);
  Text(cr, 60, 6, "Sans Bold 22", "Finder   File   Edit   View   Go   Window   Help", 0, 0, 0);
  AppWindow(cr, 400, 300, 2400, 1500);
  AppWindow(cr, 2000, 1100, 2700, 1500);
  cairo_destroy(cr);
  return bitmap;
}

// Any name other than "ui", "text" and "photo" gives the desktop scene. The photo scenes can be
// null, and only a scene that exists has its surface marked dirty.
inline std::shared_ptr<Bitmap> MakeScene(const std::string& name, int w = kImageW,
                                         int h = kImageH) {
  std::shared_ptr<Bitmap> b = name == "ui"      ? MakeUI(w, h)
                              : name == "text"  ? MakeText(w, h)
                              : name == "photo" ? MakePhoto(w, h)
                                                : MakeDesktop(w, h);
  if (b) cairo_surface_mark_dirty(b->surface());
  return b;
}

// Keeps the window alive next to its canvas; all input is sent to the window.
struct Scene {
  std::unique_ptr<Window> window;
  std::shared_ptr<EditorCanvasView> canvas;
};

// Draws `count` shapes through the input API, the seven tools in turn.
inline Scene MakeCanvas(std::shared_ptr<Bitmap> image, int count) {
  // The pixel size is read before the bitmap is moved into the Image below.
  const double w = image->pixelsWide(), h = image->pixelsHigh();
  Scene s;
  const Rect frame = MakeRect(0, 0, 2560, 1440);
  s.window = std::make_unique<Window>(frame);
  s.canvas = std::make_shared<EditorCanvasView>(frame);
  s.window->contentView()->addSubview(s.canvas);
  s.canvas->setBaseImage(std::make_shared<Image>(Size{w, h}, std::move(image)), w, h, 2);
  // Every shape is placed inside d, the rect the canvas reports for its image.
  const Rect d = s.canvas->displayRect();
  for (int i = 0; i < count; ++i) {
    const int tool = i % 7;
    s.canvas->setCurrentTool(tool);
    // t spreads the shapes evenly: with count = 10, i = 0 gives t = 0.05. x walks across 90% of
    // d's width, while fmod scatters y within the middle 80% of its height.
    const double t = (i + 0.5) / count;
    const Point from{d.minX() + d.size.width * t * 0.9,
                     d.minY() + d.size.height * (0.1 + 0.8 * std::fmod(t * 7 + tool * 0.13, 1.0))};
    // The end point shifts with the tool; for tool 3 the drag moves by (75, 31).
    const Point to{from.x + 60 + 5 * tool, from.y + 40 - 3 * tool};
    // Tool 5 gets a click, typed text and Return. Every other tool gets a drag: tool 0 with 12
    // steps, the rest with 1.
    if (tool == 5) {
      input::MouseDown(*s.window, from);
      input::MouseUp(*s.window, from);
      input::TypeText(*s.window, "Look here " + std::to_string(i));
      input::KeyDown(*s.window, kKeyCodeReturn);
    } else {
      input::Drag(*s.window, from, to, tool == 0 ? 12 : 1);
    }
  }
  return s;
}

}  // namespace bench
