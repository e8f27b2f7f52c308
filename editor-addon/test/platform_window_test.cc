// The headless window system: event routing, focus, text fields and view rendering.
#include <gtest/gtest.h>

#include <functional>

#include "platform/graphics_context.h"
#include "platform/input.h"
#include "platform/render.h"
#include "platform/screen.h"
#include "platform/text_field.h"
#include "platform/window.h"

namespace addon::platform {
namespace {

// A view that records each mouse event with its point in the view's own coordinates; tests flip
// its two flags to change its answers to the focus and first-mouse questions.
class RecordingView : public View {
 public:
  using View::View;
  bool acceptsFirstResponder() const override { return takesFocus; }
  bool acceptsFirstMouse(const Event*) const override { return firstMouse; }
  void mouseDown(const Event& e) override { log.push_back("down " + Where(e)); }
  void mouseDragged(const Event& e) override { log.push_back("drag " + Where(e)); }
  void mouseUp(const Event& e) override { log.push_back("up " + Where(e)); }
  std::string Where(const Event& e) const {
    // The event's point is in window coordinates, and converting from no view turns it into this
    // view's coordinates, so a drag outside the view gives values beyond its size or below zero.
    const Point p = convertPointFromView(e.locationInWindow, nullptr);
    return std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y));
  }
  bool takesFocus = true;
  bool firstMouse = true;
  std::vector<std::string> log;
};

// Collects the field's text each time editing ends, so a test can count how often the delegate was
// told.
struct Recorder : TextFieldDelegate {
  void controlTextDidEndEditing(TextField& f) override { ended.push_back(f.stringValue()); }
  std::vector<std::string> ended;
};

class WindowTest : public ::testing::Test {
 protected:
  // Builds window, content view, outer, inner, and makes the window key so that a first press is
  // delivered without asking for first mouse.
  void SetUp() override {
    window.contentView()->addSubview(outer);
    outer->addSubview(inner);
    window.makeKeyWindow();
  }
  Window window{MakeRect(100, 50, 400, 300)};
  std::shared_ptr<RecordingView> outer =
      std::make_shared<RecordingView>(MakeRect(10, 20, 200, 200));
  std::shared_ptr<RecordingView> inner = std::make_shared<RecordingView>(MakeRect(50, 50, 20, 20));
};

TEST_F(WindowTest, PressGoesToDeepestViewAndDragsFollowIt) {
  // inner's origin in the window is outer's (10, 20) plus its own (50, 50), that is (60, 70); so
  // the window points (65, 75), (300, 290) and (5, 5) become (5, 5), (240, 220) and (-55, -65) in
  // inner.
  input::MouseDown(window, {65, 75});
  input::MouseDragged(window, {300, 290});  // outside: still the pressed view
  input::MouseUp(window, {5, 5});
  EXPECT_EQ(inner->log, (std::vector<std::string>{"down 5,5", "drag 240,220", "up -55,-65"}));
  EXPECT_TRUE(outer->log.empty());
  // The press also gave inner the focus, because it takes focus.
  EXPECT_EQ(window.firstResponder(), inner.get());
  // The last event's window point (5, 5) plus the window's origin (100, 50) gives the global
  // pointer (105, 55).
  EXPECT_EQ(MouseLocation(), (Point{105, 55}));
}

TEST_F(WindowTest, FirstPressOnInactiveWindowNeedsFirstMouse) {
  Window other(MakeRect(0, 0, 100, 100));
  auto v = std::make_shared<RecordingView>(MakeRect(0, 0, 100, 100));
  v->firstMouse = false;
  other.contentView()->addSubview(v);
  // The window is not key and the view refuses first mouse, so this click only makes the window
  // key; the press after it, on a key window, is delivered.
  input::MouseDown(other, {5, 5});
  input::MouseUp(other, {5, 5});
  EXPECT_TRUE(v->log.empty());
  EXPECT_TRUE(other.isKeyWindow());
  input::MouseDown(other, {5, 5});
  EXPECT_EQ(v->log.size(), 1u);
}

TEST(WindowFocus, AWindowPlacedOnScreenGivesTheKeyboardToItsFirstViewThatTakesIt) {
  Window window(MakeRect(0, 0, 400, 300));
  auto plain = std::make_shared<RecordingView>(MakeRect(0, 0, 100, 100));
  auto hidden = std::make_shared<RecordingView>(MakeRect(0, 0, 10, 10));
  auto nested = std::make_shared<RecordingView>(MakeRect(0, 0, 10, 10));
  auto later = std::make_shared<RecordingView>(MakeRect(200, 0, 100, 100));
  plain->takesFocus = false;
  hidden->setHidden(true);
  window.contentView()->addSubview(plain);
  plain->addSubview(hidden);
  plain->addSubview(nested);
  window.contentView()->addSubview(later);
  // Showing looks for the first view that takes focus, depth first in subview order: plain refuses
  // and hidden is hidden, so its sibling nested is chosen before later.
  window.orderFrontRegardless();
  EXPECT_EQ(window.firstResponder(), nested.get());
  // A window shown again keeps the focus it had.
  ASSERT_TRUE(window.makeFirstResponder(later.get()));
  window.orderOut();
  window.orderFrontRegardless();
  EXPECT_EQ(window.firstResponder(), later.get());
}

TEST_F(WindowTest, UnhandledKeysTravelUpToTheWindow) {
  window.makeFirstResponder(inner.get());
  // RecordingView does not override keyDown, so Escape passes up from inner to the window, which
  // records codes that no view took.
  input::KeyDown(window, kKeyCodeEscape);
  EXPECT_EQ(window.unhandledKeyCodes(), (std::vector<std::uint16_t>{kKeyCodeEscape}));
}

TEST_F(WindowTest, TextFieldTypingReturnAndEndOfEditing) {
  auto field = std::make_shared<TextField>(MakeRect(0, 0, 100, 20));
  Recorder recorder;
  std::vector<std::string> actions;
  field->setDelegate(&recorder);
  field->setAction([&](TextField& f) { actions.push_back(f.stringValue()); });
  outer->addSubview(field);
  ASSERT_TRUE(window.makeFirstResponder(field.get()));
  input::TypeText(window, "héllo");
  // Delete removes the last character, the o, and é stays whole, leaving "héll"; Return then runs
  // the action with it but does not end editing, so the delegate has heard nothing yet.
  input::KeyDown(window, kKeyCodeDelete);
  input::KeyDown(window, kKeyCodeReturn);
  EXPECT_EQ(actions, (std::vector<std::string>{"héll"}));
  EXPECT_TRUE(recorder.ended.empty());
  // Leaving the window ends editing, once.
  field->removeFromSuperview();
  EXPECT_EQ(recorder.ended, (std::vector<std::string>{"héll"}));
  EXPECT_EQ(window.firstResponder(), nullptr);
  // Focus moving on afterwards must not report the end of editing a second time.
  window.makeFirstResponder(inner.get());
  EXPECT_EQ(recorder.ended.size(), 1u);
}

TEST_F(WindowTest, ResizingFollowsAutoresizingMasks) {
  // The window grows by 100 in width and 50 in height: outer's width takes all of the first, 200
  // to 300, and its flexible bottom margin all of the second, y 20 to 70, while inner has no mask
  // and keeps its frame.
  outer->setAutoresizingMask(kViewWidthSizable | kViewMinYMargin);
  window.setFrame(MakeRect(0, 0, 500, 350), false);
  EXPECT_EQ(window.contentView()->frame(), MakeRect(0, 0, 500, 350));
  EXPECT_EQ(outer->frame(), MakeRect(10, 70, 300, 200));
  EXPECT_EQ(inner->frame(), MakeRect(50, 50, 20, 20));
}

TEST_F(WindowTest, BackingScaleOfTheScreenUnderTheWindow) {
  // At (100, 50, 400, 300) the window lies on the first screen, of scale 2; moved to x 1500 it
  // lies on the second only, of scale 1. The last line leaves a single screen for the tests that
  // follow.
  SetScreens({{MakeRect(0, 0, 1440, 900), 2}, {MakeRect(1440, 0, 1920, 1080), 1}});
  EXPECT_EQ(window.backingScaleFactor(), 2);
  window.setFrame(MakeRect(1500, 0, 400, 300), false);
  EXPECT_EQ(window.backingScaleFactor(), 1);
  SetScreens({{MakeRect(0, 0, 1440, 900), 2}});
}

TEST(RenderView, LayerBackgroundCornersBorderAndScale) {
  auto root = std::make_shared<View>(MakeRect(0, 0, 40, 20));
  auto box = std::make_shared<View>(MakeRect(10, 0, 20, 20));
  box->setWantsLayer(true);
  box->layer().backgroundColor = Color::calibratedRGB(0, 0, 1, 1);
  box->layer().cornerRadius = 6;
  box->layer().borderWidth = 1;
  box->layer().borderColor = Color::white();
  root->addSubview(box);
  // At scale 2 the 40 × 20 root gives 80 × 40 pixels and the box, x 10 to 30, covers columns 20 to
  // 60; its 6-point radius is 12 pixels, so pixel (20, 0) lies outside the rounded corner, and its
  // 1-point border is 2 pixels wide.
  auto bmp = RenderView(*root, 2);
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->pixelsWide(), 80);
  EXPECT_EQ(bmp->pixelsHigh(), 40);
  EXPECT_EQ(bmp->pixelAt(40, 20), (RGBA{0, 0, 255, 255}));     // middle of the box
  EXPECT_EQ(bmp->pixelAt(5, 20).a, 0);                         // beside it
  EXPECT_EQ(bmp->pixelAt(20, 0).a, 0);                         // a rounded corner
  EXPECT_EQ(bmp->pixelAt(40, 0), (RGBA{255, 255, 255, 255}));  // the border, top edge
  // Rendering the view also cleared its request for display.
  EXPECT_FALSE(box->needsDisplay());
}

// Painting only what views asked for: after each change of the tree, the kept pixels equal a
// whole rendering. A view that moves, changes size, hides, leaves or joins says so by itself.
TEST(DisplayPainterTest, KeepsTheWholeRenderingThroughChangesOfTheViewTree) {
  // Fills its bounds with one colour, then its spot with another; exact is what it answers when
  // asked whether it draws exactly in parts.
  struct Swatch : View {
    using View::View;
    bool drawsExactlyInParts() const override { return exact; }
    void drawRect(const Rect&) override {
      colour.setFill();
      RectFill(bounds());
      spotColour.setFill();
      RectFill(spot);
    }
    Color colour = Color::sRGB(0.2, 0.4, 0.8, 1);
    Color spotColour = Color::sRGB(0, 0.5, 0, 1);
    Rect spot;
    bool exact = false;  // the fills of fractional frames have antialiased edges
  };
  Window window(MakeRect(0, 0, 160, 120));
  auto back = std::make_shared<Swatch>(MakeRect(0, 0, 160, 120));
  back->colour = Color::sRGB(0.9, 0.9, 0.9, 0.5);  // translucent: what lies beneath counts
  back->spot = MakeRect(10, 10, 40, 30);
  back->exact = true;  // whole pixels only
  // The fractional origin gives panel antialiased edges, so painting only part of the window must
  // still match a whole rendering there.
  auto panel = std::make_shared<Swatch>(MakeRect(20.5, 10.25, 60, 40));
  auto child = std::make_shared<Swatch>(MakeRect(5, 5, 10, 10));
  child->colour = Color::sRGB(1, 0, 0, 1);
  window.contentView()->addSubview(back);
  window.contentView()->addSubview(panel);
  panel->addSubview(child);
  auto extra = std::make_shared<Swatch>(MakeRect(100, 70, 30, 30));

  // A name for the trace, paired with a change to the tree.
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"move",
       [&] {
         panel->setFrameOrigin({70.75, 50});
       }},
      {"resize",
       [&] {
         panel->setFrameSize({30, 25.5});
       }},
      {"child moves inside",
       [&] {
         child->setFrameOrigin({12, 2});
       }},
      {"hide", [&] { panel->setHidden(true); }},
      {"show", [&] { panel->setHidden(false); }},
      {"recolour a part",
       [&] {
         back->spotColour = Color::sRGB(0.5, 0, 0.5, 1);
         // A colour change is not seen by the view itself, so this change alone marks the spot for
         // display.
         back->setNeedsDisplayInRect(back->spot);
       }},
      {"join", [&] { window.contentView()->addSubview(extra); }},
      {"leave nested", [&] { child->removeFromSuperview(); }},
      {"leave", [&] { panel->removeFromSuperview(); }},
  };
  // Each scale gets a new painter, so its first paint is a single area; after that each change
  // must paint something, and the kept bitmap must equal a fresh rendering of the content view at
  // that scale, byte for byte.
  for (const double scale : {1.0, 2.0}) {
    DisplayPainter painter;
    ASSERT_EQ(painter.paint(window, scale).size(), 1u);
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + " at scale " + std::to_string(scale));
      change.apply();
      const auto painted = painter.paint(window, scale);
      EXPECT_FALSE(painted.empty());
      const auto whole = RenderView(*window.contentView(), scale);
      ASSERT_TRUE(whole && painter.bitmap());
      EXPECT_EQ(painter.bitmap()->rgbaData(), whole->rgbaData());
    }
    // With nothing changed since the last paint, nothing is painted.
    EXPECT_TRUE(painter.paint(window, scale).empty());
    // Back to the start for the next scale.
    back->spotColour = Color::sRGB(0, 0.5, 0, 1);
    extra->removeFromSuperview();
    // setFrame restores both the origin and the size changed above; panel was removed last, so
    // child goes back into it before panel rejoins the content view.
    panel->setFrame(MakeRect(20.5, 10.25, 60, 40));
    child->setFrameOrigin({5, 5});
    panel->addSubview(child);
    window.contentView()->addSubview(panel);
  }
}

}  // namespace
}  // namespace addon::platform
