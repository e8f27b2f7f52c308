// Text entry: the inline field, and the rules that commit or discard its text.
#include <gtest/gtest.h>

#include "canvas_fixture.h"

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
  EXPECT_EQ(field->frame(), MakeRect(500, 400, 240, 28));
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

}  // namespace
}  // namespace addon::testing
