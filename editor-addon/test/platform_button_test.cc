// Buttons, the list of windows on screen with the key window, whole-file reading and strings made
// from UTF-8.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "platform/button.h"
#include "platform/file_data.h"
#include "platform/input.h"
#include "platform/strings.h"
#include "platform/text_field.h"
#include "platform/window.h"
#include "platform/window_list.h"

namespace addon::platform {
namespace {

// Fixture: a 400 x 300 window holding a button tagged 7 and a text field, whose action records the
// sender's tag in clicks so tests can count firings and check which button fired.
class ButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    button->setTag(7);
    button->setAction([this](Button& sender) { clicks.push_back(sender.tag()); });
    window.contentView()->addSubview(button);
    window.contentView()->addSubview(field);
  }

  Window window{MakeRect(0, 0, 400, 300)};
  // The button spans points 100 to 134 on both axes: (110, 110) and (120, 120) fall inside it,
  // while (200, 200) and (300, 250) fall outside it but inside the window.
  std::shared_ptr<Button> button = std::make_shared<Button>(MakeRect(100, 100, 34, 34));
  std::shared_ptr<TextField> field = std::make_shared<TextField>(MakeRect(10, 10, 80, 20));
  std::vector<std::int64_t> clicks;
};

TEST_F(ButtonTest, ActionFiresOnlyForAClickThatEndsInside) {
  struct Case {
    const char* name;
    Point down, up;
    int clicks;
  };
  // The press alone does not decide: a release outside, or a press outside followed by a release
  // inside, fires nothing.
  const Case cases[] = {
      {"inside", {110, 110}, {120, 120}, 1},
      {"released outside", {110, 110}, {200, 200}, 0},
      {"pressed elsewhere", {300, 250}, {110, 110}, 0},
  };
  for (const Case& c : cases) {
    // Cleared for each case so the count covers only that case's click.
    clicks.clear();
    input::MouseDown(window, c.down);
    input::MouseUp(window, c.up);
    EXPECT_EQ(clicks.size(), static_cast<std::size_t>(c.clicks)) << c.name;
    if (c.clicks) {
      EXPECT_EQ(clicks.front(), 7) << c.name;
    }
  }
}

TEST_F(ButtonTest, AClickLeavesTheFocusedFieldEditing) {
  // With the field focused first, the later checks show a click neither takes the first responder
  // nor ends the field's editing.
  ASSERT_TRUE(window.makeFirstResponder(field.get()));
  input::MouseDown(window, {110, 110});
  input::MouseUp(window, {110, 110});
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(window.firstResponder(), field.get());
  EXPECT_TRUE(field->isEditing());
}

TEST_F(ButtonTest, TheActionMayRemoveTheButton) {
  // The action drops both the superview's and the fixture's references; reading sender.tag()
  // afterwards shows the button is kept alive until its action returns.
  button->setAction([this](Button& sender) {
    sender.removeFromSuperview();
    button.reset();
    clicks.push_back(sender.tag());  // still alive while its action runs
  });
  input::MouseDown(window, {110, 110});
  input::MouseUp(window, {110, 110});
  EXPECT_EQ(clicks, std::vector<std::int64_t>{7});
}

TEST(WindowListTest, OrderingAndTheOneKeyWindow) {
  auto a = std::make_unique<Window>(MakeRect(0, 0, 10, 10));
  auto b = std::make_unique<Window>(MakeRect(0, 0, 10, 10));
  a->orderFrontRegardless();
  b->orderFrontRegardless();
  // OrderedWindows lists front first; ordering a listed window front again moves it rather than
  // adding it twice.
  EXPECT_EQ(OrderedWindows(), (std::vector<Window*>{b.get(), a.get()}));
  a->orderFrontRegardless();
  EXPECT_EQ(OrderedWindows(), (std::vector<Window*>{a.get(), b.get()}));

  a->makeKeyWindow();
  // Making b key takes key status from a, so at most one window is key.
  b->makeKeyWindow();
  EXPECT_FALSE(a->isKeyWindow());
  EXPECT_TRUE(b->isKeyWindow());
  EXPECT_EQ(KeyWindow(), b.get());

  // Hiding b removes it from the list and leaves no key window; key status does not pass to a.
  b->orderOut();
  EXPECT_FALSE(b->isVisible());
  EXPECT_FALSE(b->isKeyWindow());
  EXPECT_EQ(KeyWindow(), nullptr);
  EXPECT_EQ(OrderedWindows(), std::vector<Window*>{a.get()});

  a->makeKeyWindow();
  // Destroying the key window also clears KeyWindow and empties the list.
  a.reset();
  EXPECT_EQ(KeyWindow(), nullptr);
  EXPECT_TRUE(OrderedWindows().empty());
}

TEST(FileDataTest, WholeFilesOnly) {
  const std::string dir = EDITOR_TEST_OUTPUT_DIR;
  const std::string file = dir + "/file_data_test.bin";
  // The embedded NUL checks that the whole 200000 bytes are read, not just the bytes before it.
  std::string content(200000, 'x');
  content[123456] = '\0';
  std::ofstream(file, std::ios::binary) << content;
  const auto data = DataWithContentsOfFile(file);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), content);
  EXPECT_FALSE(DataWithContentsOfFile(""));
  // An empty path, a directory and a missing file each give no data.
  EXPECT_FALSE(DataWithContentsOfFile(dir));
  EXPECT_FALSE(DataWithContentsOfFile(dir + "/missing.bin"));
}

TEST(StringsTest, StringWithUTF8String) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Input is read as a C string, so it stops at the first NUL; well-formed text comes back
  // unchanged, and each malformed case, named by its prefix, gives nullopt.
  const Case cases[] = {
      {"Done", "Done"},
      {"Sen\0d", "Sen"},
      {"\0Back", ""},
      {"\xe2\x9c\x8e \xef\xbf\xbd \xf0\x9f\x98\x80", "\xe2\x9c\x8e \xef\xbf\xbd \xf0\x9f\x98\x80"},
      {"bad \xff", std::nullopt},
      {"overlong \xc0\xaf", std::nullopt},
      {"surrogate \xed\xa0\x80", std::nullopt},
      {"cut \xe2\x9c", std::nullopt},
      {"beyond \xf4\x90\x80\x80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StringWithUTF8String(c.in), c.out) << c.in;
  // A null pointer gives nullopt, unlike "\0Back", which gives an empty string.
  EXPECT_EQ(StringWithUTF8String(nullptr), std::nullopt);
}

}  // namespace
}  // namespace addon::platform
