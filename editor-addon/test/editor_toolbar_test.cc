// The editor window's toolbar: every title has a font that holds its characters, so the symbols
// show as themselves rather than as placeholder boxes; the closing buttons hide the window before
// they hand the result over.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>

#include "editor/editor_controller.h"
#include "fake_result.h"
#include "platform/render.h"
#include "test_png.h"

namespace addon::testing {
namespace {

// Characters of `title` that no installed font can draw in the toolbar's font, laid out as the
// platform's text drawing lays it out (the "Sans" family, its weight and size).
int UnknownGlyphs(const platform::AttributedString& title) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, "Sans");
  pango_font_description_set_weight(
      desc, title.attributes.font.weight == platform::FontWeight::Medium ? PANGO_WEIGHT_MEDIUM
                                                                         : PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(desc, title.attributes.font.pointSize * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, title.string.data(), static_cast<int>(title.string.size()));
  const int unknown = pango_layout_get_unknown_glyphs_count(layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return unknown;
}

std::string GreyPicture() {
  const std::string path = std::string(EDITOR_TEST_OUTPUT_DIR) + "/toolbar_test_image.png";
  const Picture grey = MakePicture(40, 30, [](int, int) { return Pixel{90, 90, 90, 255}; });
  EXPECT_TRUE(platform::WriteFile(path, EncodePicture(grey)));
  return path;
}

platform::Button& Control(editor::EditorController& c, std::size_t index) {
  return dynamic_cast<platform::Button&>(*c.toolbar()->subviews().at(index));
}

TEST(EditorToolbarTest, EveryTitleHasAFontWithItsCharacters) {
  const std::string path = GreyPicture();
  editor::EditorController controller;
  ASSERT_TRUE(controller.openWithImagePath(path));
  int titled = 0;
  for (const auto& view : controller.toolbar()->subviews()) {
    const auto* button = dynamic_cast<const platform::Button*>(view.get());
    ASSERT_TRUE(button);
    const auto& title = button->attributedTitle();
    if (title.string.empty()) continue;  // the swatches
    ++titled;
    EXPECT_EQ(UnknownGlyphs(title), 0) << title.string;
  }
  EXPECT_EQ(titled, 13);
  // For a person to look at: the toolbar at three pixels per point.
  EXPECT_TRUE(platform::WriteViewPNG(*controller.toolbar(),
                                     std::string(EDITOR_TEST_OUTPUT_DIR) + "/toolbar.png", 3));
  controller.closePanel();
  EXPECT_TRUE(EmittedResults().empty());
}

TEST(EditorToolbarTest, ClosingButtonsHideTheWindowBeforeTheResult) {
  const std::string path = GreyPicture();
  editor::EditorController controller;
  constexpr std::size_t kCancel = 17, kDone = 18;
  EmittedResults().clear();
  ASSERT_TRUE(controller.openWithImagePath(path));
  Control(controller, kDone).performClick();
  ASSERT_TRUE(controller.openWithImagePath(path));
  Control(controller, kCancel).performClick();
  ASSERT_EQ(EmittedResults().size(), 2u);
  EXPECT_EQ(EmittedResults()[0].action, "confirm");
  EXPECT_TRUE(EmittedResults()[0].data && DecodePicture(*EmittedResults()[0].data));
  EXPECT_EQ(EmittedResults()[1].action, "cancel");
  EXPECT_FALSE(EmittedResults()[1].data);
  for (const auto& r : EmittedResults()) EXPECT_EQ(r.windowsOnScreen, 0u) << r.action;
  EXPECT_FALSE(controller.panel()->isVisible());
}

}  // namespace
}  // namespace addon::testing
