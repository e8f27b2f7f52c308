// Text entry: the inline field, and the rules that commit or discard its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "canvas_fixture.h"
#include "platform/text.h"

namespace addon::testing {
namespace {

using platform::MakeRect;
using platform::Point;

class TextEntryTest : public CanvasTest {
 protected:
  void SetUp() override {
    CanvasTest::SetUp();
    loadGradient(1000, 500, 2);
    tool(editor::EdToolText);
  }
  // Opens a field at p and types into it.
  void write(Point p, std::string_view text) {
    press(p);
    release(p);
    ASSERT_TRUE(canvas->textField());
    type(text);
  }
  const editor::EdShape& onlyShape() {
    EXPECT_EQ(canvas->shapes().size(), 1u);
    return *canvas->shapes().front();
  }
};

TEST_F(TextEntryTest, PressOpensAFocusedFieldAtThePoint) {
  press({500, 400});
  const auto& field = canvas->textField();
  ASSERT_TRUE(field);
  // The field's text, not its frame, starts at the point: the frame is moved by the inset.
  EXPECT_EQ(field->frame().size, (platform::Size{240, 28}));
  const Point text = field->convertPointToWindow(field->textOrigin());
  EXPECT_NEAR(text.x, 500, 1e-9);
  EXPECT_NEAR(text.y, 400, 1e-9);
  EXPECT_GT(field->textOrigin().x, 0);
  EXPECT_GT(field->textOrigin().y, 0);
  EXPECT_EQ(field->superview(), canvas.get());
  EXPECT_EQ(window->firstResponder(), field.get());
  EXPECT_FALSE(field->isBordered());
  EXPECT_FALSE(field->drawsBackground());
  EXPECT_EQ(field->focusRingType(), platform::FocusRingType::None);
  EXPECT_EQ(field->font(), platform::Font::systemFontOfSize(18, platform::FontWeight::Semibold));
  EXPECT_EQ(field->textColor(), canvas->currentColor());
  release({500, 400});
  EXPECT_EQ(window->firstResponder(), field.get());
}

TEST_F(TextEntryTest, ReturnCommitsTrimmedTextAtTheAnchor) {
  write({500, 400}, " \n Hello world\t ");
  key(platform::kKeyCodeReturn);
  EXPECT_FALSE(canvas->textField());
  const auto& s = onlyShape();
  EXPECT_EQ(s.tool(), editor::EdToolText);
  EXPECT_EQ(s.text(), "Hello world");
  EXPECT_EQ(s.points(), (std::vector<Point>{{500, 400}}));
}

TEST_F(TextEntryTest, TextOfOnlyBlanksLeavesNoShape) {
  write({500, 400}, " \n\t ");
  key(platform::kKeyCodeReturn);
  EXPECT_FALSE(canvas->textField());
  EXPECT_FALSE(canvas->hasShapes());
}

TEST_F(TextEntryTest, EscapeDiscardsTheText) {
  write({500, 400}, "gone");
  key(platform::kKeyCodeEscape);
  EXPECT_FALSE(canvas->textField());
  EXPECT_FALSE(canvas->hasShapes());
  EXPECT_TRUE(window->unhandledKeyCodes().empty());
}

TEST_F(TextEntryTest, PressWhileOpenOnlyCommitsThenNextPressStartsAgain) {
  write({500, 400}, "first");
  press({700, 500});
  release({700, 500});
  EXPECT_FALSE(canvas->textField());
  EXPECT_EQ(onlyShape().text(), "first");
  press({700, 500});
  EXPECT_TRUE(canvas->textField());
  EXPECT_EQ(canvas->textAnchor(), (Point{700, 500}));
}

TEST_F(TextEntryTest, FieldKeepsItsColourWhenTheColourChanges) {
  write({500, 400}, "red");
  canvas->setCurrentColor(platform::Color::white());
  key(platform::kKeyCodeReturn);
  EXPECT_EQ(onlyShape().color(), platform::Color::sRGB(0.898, 0.224, 0.208, 1));
}

TEST_F(TextEntryTest, EndOfEditingCommits) {
  write({500, 400}, "focus left");
  window->makeFirstResponder(nullptr);
  EXPECT_FALSE(canvas->textField());
  EXPECT_EQ(onlyShape().text(), "focus left");
}

TEST_F(TextEntryTest, CommittedAndDiscardedByOwnerOperations) {
  struct Case {
    const char* name;
    std::function<void(editor::EditorCanvasView&)> op;
    bool commits;
  } cases[] = {
      {"setCurrentTool", [](auto& c) { c.setCurrentTool(editor::EdToolText); }, true},
      {"cropOn", [](auto& c) { c.setCropMode(true); }, true},
      {"cropOff", [](auto& c) { c.setCropMode(false); }, true},
      {"resetAll", [](auto& c) { c.resetAll(); }, false},
      {"beginTextAtPoint",
       [](auto& c) {
         c.beginTextAtPoint({10, 10});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    canvas->resetAll();
    canvas->setCropMode(false);
    write({500, 400}, "typed");
    c.op(*canvas);
    EXPECT_EQ(canvas->hasShapes(), c.commits);
  }
}

TEST_F(TextEntryTest, UndoRedoClearAndColourLeaveTheFieldOpen) {
  write({500, 400}, "stay");
  canvas->undo();
  canvas->redo();
  canvas->clearAll();
  canvas->setCurrentColor(platform::Color::black());
  ASSERT_TRUE(canvas->textField());
  EXPECT_EQ(canvas->textField()->stringValue(), "stay");
}

TEST_F(TextEntryTest, CommittedTextEmptiesRedo) {
  tool(editor::EdToolLine);
  drag({500, 400}, {600, 400});
  canvas->undo();
  tool(editor::EdToolText);
  write({500, 400}, "x");
  key(platform::kKeyCodeReturn);
  EXPECT_TRUE(canvas->redoShapes().empty());
}

TEST_F(TextEntryTest, NoFieldWithoutDisplayRect) {
  makeCanvas(MakeRect(0, 0, 800, 156));
  loadGradient(100, 100, 1);
  tool(editor::EdToolText);
  press({100, 100});
  EXPECT_FALSE(canvas->textField());
  EXPECT_FALSE(canvas->activeShape());
}

// However a focused field ends, the canvas has the keyboard again: Escape then leaves crop mode.
TEST_F(TextEntryTest, CanvasTakesFocusBackWhenItsFieldEnds) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"Return", [this] { key(platform::kKeyCodeReturn); }},
      {"Escape", [this] { key(platform::kKeyCodeEscape); }},
      {"cropModeOn", [this] { canvas->setCropMode(true); }},
      {"toolChosen", [this] { tool(editor::EdToolRect); }},
      {"export", [this] { canvas->composePNGData(); }},
      {"resetAll", [this] { canvas->resetAll(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCanvas(MakeRect(0, 0, 400, 300));
    cropEndedNotices = 0;
    loadGradient(200, 100, 1);
    tool(editor::EdToolText);
    write({150, 180}, "note");
    c.end();
    EXPECT_FALSE(canvas->textField());
    EXPECT_EQ(window->firstResponder(), canvas.get());
    canvas->setCropMode(true);
    key(platform::kKeyCodeEscape);
    EXPECT_FALSE(canvas->cropMode());
    EXPECT_EQ(cropEndedNotices, 1);
    EXPECT_TRUE(window->unhandledKeyCodes().empty());
  }
}

// A field whose editing ends because another view took the keyboard leaves it there.
TEST_F(TextEntryTest, FocusTakenElsewhereStaysThere) {
  auto other = std::make_shared<platform::TextField>(MakeRect(10, 10, 100, 20));
  window->contentView()->addSubview(other);
  write({500, 400}, "note");
  ASSERT_TRUE(window->makeFirstResponder(other.get()));
  EXPECT_FALSE(canvas->textField());
  EXPECT_EQ(onlyShape().text(), "note");
  EXPECT_EQ(window->firstResponder(), other.get());
}

// Where the insertion point of a field whose text starts at `anchor` and holds `text` is expected,
// in picture pixels at `scale` (y-up, ends excluded): one point wide at the end of the text, as
// high as a line of the field's font, on the pixels that start there.
struct PixelBox {
  int x0, y0, x1, y1;
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
PixelBox CaretPixels(Point anchor, std::string_view text, int scale) {
  const platform::TextAttributes attributes{
      platform::Font::systemFontOfSize(18, platform::FontWeight::Semibold)};
  const double x = anchor.x + platform::SizeWithAttributes(text, attributes).width;
  const double height = platform::SizeWithAttributes(" ", attributes).height;
  auto pixel = [scale](double v) { return static_cast<int>(std::floor(v * scale + 1e-6)); };
  return {pixel(x), pixel(anchor.y), pixel(x) + scale, pixel(anchor.y + height)};
}

// The columns whose pixels are all `colour` over the rows of `box`.
std::vector<int> SolidColumns(const Picture& pic, const PixelBox& box, const Pixel& colour) {
  std::vector<int> columns;
  for (int x = 0; x < pic.width; ++x) {
    bool solid = true;
    for (int y = box.y0; y < box.y1 && solid; ++y) solid = pic.at(x, y) == colour;
    if (solid) columns.push_back(x);
  }
  return columns;
}

// An open field shows where typing goes, also before anything is typed: a bar in the text colour
// at the end of the text, as high as the line, sharp at both backing scales. It moves as text is
// typed or deleted and is gone with the field.
TEST_F(TextEntryTest, OpenFieldShowsTheInsertionPointAtTheEndOfItsText) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("backing scale " + std::to_string(scale));
    makeCanvas(MakeRect(0, 0, 400, 300));
    loadGradient(200 * scale, 100 * scale, scale);
    tool(editor::EdToolText);
    for (const Point p : {Point{130, 180}, Point{240.5, 138.25}}) {
      SCOPED_TRACE("at (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")");
      canvas->resetAll();
      press(p);
      release(p);
      struct Step {
        std::string_view typed;
        bool backspace;
        std::string_view text;  // the field's text after the step
      } steps[] = {{"", false, ""}, {"H", false, "H"}, {"gly", false, "Hgly"}, {"", true, "Hgl"}};
      for (const Step& step : steps) {
        SCOPED_TRACE("holding \"" + std::string(step.text) + "\"");
        if (!step.typed.empty()) type(step.typed);
        if (step.backspace) key(platform::kKeyCodeDelete);
        ASSERT_EQ(canvas->textField()->stringValue(), step.text);
        const PixelBox caret = CaretPixels(p, step.text, scale);
        const Picture pic = render(scale, "caret_scale" + std::to_string(scale) + "_" +
                                              std::to_string(static_cast<int>(p.x)) + "_" +
                                              std::to_string(step.text.size()) + ".png");
        std::vector<int> expected;
        for (int x = caret.x0; x < caret.x1; ++x) expected.push_back(x);
        EXPECT_EQ(SolidColumns(pic, caret, kRed), expected);
        // Nothing of it above or below the line.
        for (int x = caret.x0; x < caret.x1; ++x) {
          EXPECT_NE(pic.at(x, caret.y0 - 1), kRed);
          EXPECT_NE(pic.at(x, caret.y1), kRed);
        }
      }
      key(platform::kKeyCodeReturn);
      ASSERT_FALSE(canvas->textField());
      const Picture committed = render(scale);
      EXPECT_EQ(SolidColumns(committed, CaretPixels(p, "Hgl", scale), kRed), std::vector<int>{});
    }
  }
}

// A window painted only where views asked for display shows what a whole rendering shows while
// text is typed past the field's width and deleted again: the text and the insertion point
// wherever they reach, and nothing left behind of them.
TEST_F(TextEntryTest, TypingPastTheFieldsWidthPaintsTheTextAndInsertionPoint) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("backing scale " + std::to_string(scale));
    makeCanvas(MakeRect(0, 0, 700, 200));
    loadGradient(300 * scale, 100 * scale, scale);
    tool(editor::EdToolText);
    platform::DisplayPainter painter;
    painter.paint(*window, scale);
    press({30, 90});
    release({30, 90});
    const std::string line = "Typed well past the width of the field it began in";
    ASSERT_GT(platform::SizeWithAttributes(line, {canvas->textField()->font()}).width, 300);
    auto check = [&](const std::string& step) {
      SCOPED_TRACE(step);
      painter.paint(*window, scale);
      const auto whole = platform::RenderView(*window->contentView(), scale);
      ASSERT_TRUE(whole && painter.bitmap());
      const auto painted = painter.bitmap()->rgbaData(), expected = whole->rgbaData();
      ASSERT_EQ(painted.size(), expected.size());
      int differing = 0;
      for (std::size_t i = 0; i < painted.size(); i += 4)
        differing += std::memcmp(&painted[i], &expected[i], 4) != 0;
      EXPECT_EQ(differing, 0);
    };
    check("opened");
    for (std::size_t n = 1; n <= line.size(); n += 4) {
      type(line.substr(n - 1, 4));
      check("typed " + std::to_string(n + 3));
    }
    for (int i = 0; i < 20; ++i) key(platform::kKeyCodeDelete);
    check("deleted 20");
    key(platform::kKeyCodeEscape);
    check("discarded");
  }
}

// What a person sees while typing is what stays after Return: the typed text is drawn where the
// committed text will be, pixel for pixel, at both backing scales; only the insertion point goes.
TEST_F(TextEntryTest, TypedTextSitsWhereItIsCommitted) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("backing scale " + std::to_string(scale));
    makeCanvas(MakeRect(0, 0, 400, 300));
    loadGradient(200 * scale, 100 * scale, scale);
    tool(editor::EdToolText);
    // One anchor on the image, one between whole points on its bottom edge.
    for (const Point p : {Point{130, 180}, Point{240.5, 138.25}}) {
      canvas->resetAll();
      write(p, "Hgly");
      const std::string name =
          "text_scale" + std::to_string(scale) + "_" + std::to_string(static_cast<int>(p.x)) + "_";
      const Picture typing = render(scale, name + "typing.png");
      key(platform::kKeyCodeReturn);
      ASSERT_EQ(canvas->shapes().size(), 1u);
      const Picture committed = render(scale, name + "committed.png");
      ASSERT_EQ(typing.pixels.size(), committed.pixels.size());
      const PixelBox caret = CaretPixels(p, "Hgly", scale);
      int differing = 0;
      for (int y = 0; y < typing.height; ++y)
        for (int x = 0; x < typing.width; ++x)
          differing += typing.at(x, y) != committed.at(x, y) &&
                       !(caret.contains(x, y) && typing.at(x, y) == kRed);
      EXPECT_EQ(differing, 0) << "at (" << p.x << ", " << p.y << ")";
    }
  }
}

}  // namespace
}  // namespace addon::testing
