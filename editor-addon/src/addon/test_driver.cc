/*
 * Test hooks exported as `driver` when the add-on is built with the test driver. They act on the
 * panel of the module's one controller: clicks, drags, keys and typed text go through the platform
 * input API, and the panel's content can be rendered to a PNG file. Other hooks set fake screens
 * and the mouse location, feed EmitResult directly, and return a snapshot of the panel, toolbar
 * and canvas state. Toolbar controls are found by role, which comes from their position among the
 * toolbar's subviews: the tool names first, then a fixed list. Each hook that needs the panel
 * returns false when there is no controller or panel.
 */
#include "addon/test_driver.h"

#include <cstdint>
#include <string>
#include <vector>

#include "addon/module_state.h"
#include "editor/editor_controller.h"
#include "editor/tools.h"
#include "platform/input.h"
#include "platform/render.h"
#include "platform/screen.h"
#include "platform/window_list.h"

namespace addon {

// Defined in main.cc; null until the first open.
extern editor::EditorController* g_controller;

namespace {

using platform::Button;
using platform::Point;
using platform::Rect;

// The roles of the toolbar's controls after the tool buttons, in the order the toolbar holds them.
// A tool button's role is its tool's name.
const char* const kRolesAfterTools[] = {"crop",   "undo",   "redo",   "clear",  "color0", "color1",
                                        "color2", "color3", "color4", "color5", "cancel", "done"};

// The role of the toolbar's control at `index`; empty past the known controls.
const char* RoleOf(std::size_t index) {
  // With N tools, index N is "crop" and index N + 11 is "done"; any later index gives "".
  const auto tools = editor::Tools();
  if (index < tools.size()) return tools[index].name;
  index -= tools.size();
  return index < std::size(kRolesAfterTools) ? kRolesAfterTools[index] : "";
}

// Null when there is no controller or it has built no panel; every panel-based hook is guarded by
// this.
editor::EditorPanel* Panel() { return g_controller ? g_controller->panel() : nullptr; }

// Returns the first subview whose role matches, cast to Button, so a matching control that is not
// a button gives null. An empty role would match every index past the known controls, so it is
// rejected first.
Button* ButtonForRole(const std::string& role) {
  if (!Panel() || role.empty()) return nullptr;
  const auto& controls = g_controller->toolbar()->subviews();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (role == RoleOf(i)) return dynamic_cast<Button*>(controls[i].get());
  }
  return nullptr;
}

Napi::Object RectObject(Napi::Env env, const Rect& r) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("x", r.minX());
  o.Set("y", r.minY());
  o.Set("width", r.size.width);
  o.Set("height", r.size.height);
  return o;
}

Napi::Array ColorArray(Napi::Env env, const platform::Color& c) {
  Napi::Array a = Napi::Array::New(env, 4);
  a.Set(0u, c.red);
  a.Set(1u, c.green);
  a.Set(2u, c.blue);
  a.Set(3u, c.alpha);
  return a;
}

// Reads info[i] and info[i + 1] as x and y.
Point PointArg(const Napi::CallbackInfo& info, std::size_t i) {
  return {info[i].As<Napi::Number>().DoubleValue(), info[i + 1].As<Napi::Number>().DoubleValue()};
}

// press(role): a click in the middle of a toolbar control. False when there is no such control.
Napi::Value Press(const Napi::CallbackInfo& info) {
  Button* b = ButtonForRole(info[0].As<Napi::String>().Utf8Value());
  if (!b) return Napi::Boolean::New(info.Env(), false);
  const Rect f = b->bounds();
  // The centre of the button's own bounds is converted to window coordinates, which the input
  // calls take.
  const Point p = b->convertPointToWindow({f.size.width / 2, f.size.height / 2});
  platform::input::MouseDown(*Panel(), p);
  platform::input::MouseUp(*Panel(), p);
  return Napi::Boolean::New(info.Env(), true);
}

// drag(x1, y1, x2, y2[, steps]): a press, drags and a release in window points (y-up).
Napi::Value Drag(const Napi::CallbackInfo& info) {
  if (!Panel()) return Napi::Boolean::New(info.Env(), false);
  // Uses 4 steps when no fifth argument is given.
  const int steps = info.Length() > 4 ? info[4].As<Napi::Number>().Int32Value() : 4;
  platform::input::Drag(*Panel(), PointArg(info, 0), PointArg(info, 2), steps);
  return Napi::Boolean::New(info.Env(), true);
}

// type(text): typed text for the focused view.
Napi::Value Type(const Napi::CallbackInfo& info) {
  if (!Panel()) return Napi::Boolean::New(info.Env(), false);
  platform::input::TypeText(*Panel(), info[0].As<Napi::String>().Utf8Value());
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value Escape(const Napi::CallbackInfo& info) {
  if (!Panel()) return Napi::Boolean::New(info.Env(), false);
  // The Escape key code together with its character. The result is true whenever a panel exists,
  // whatever the panel does with the key.
  platform::input::KeyDown(*Panel(), platform::kKeyCodeEscape, "\x1b");
  return Napi::Boolean::New(info.Env(), true);
}

// render(path[, scale]): the panel's content (canvas, image, toolbar) as a PNG file.
Napi::Value Render(const Napi::CallbackInfo& info) {
  if (!Panel()) return Napi::Boolean::New(info.Env(), false);
  // The scale defaults to 1.
  const double scale = info.Length() > 1 ? info[1].As<Napi::Number>().DoubleValue() : 1;
  return Napi::Boolean::New(info.Env(), platform::WriteViewPNG(*Panel()->contentView(),
                                                               info[0].As<Napi::String>(), scale));
}

// setScreens([{x, y, width, height, scale}, ...]): the first is the main screen.
Napi::Value SetScreens(const Napi::CallbackInfo& info) {
  const Napi::Array list = info[0].As<Napi::Array>();
  std::vector<platform::Screen> screens;
  // Each entry needs numeric x, y, width, height and scale; the new list replaces all the screens
  // at once.
  for (std::uint32_t i = 0; i < list.Length(); ++i) {
    const Napi::Object s = list.Get(i).As<Napi::Object>();
    auto num = [&](const char* k) { return s.Get(k).As<Napi::Number>().DoubleValue(); };
    screens.push_back(
        {platform::MakeRect(num("x"), num("y"), num("width"), num("height")), num("scale")});
  }
  platform::SetScreens(std::move(screens));
  return info.Env().Undefined();
}

Napi::Value SetMouse(const Napi::CallbackInfo& info) {
  platform::SetMouseLocation(PointArg(info, 0));
  return info.Env().Undefined();
}

// emit(action, buffer or null): EmitResult as the window's closing actions call it.
Napi::Value Emit(const Napi::CallbackInfo& info) {
  const std::string action = info[0].As<Napi::String>().Utf8Value();
  // Any second argument that is not a buffer, null included, is sent as no data, which
  // DeliverResult hands to the callback as null.
  if (info[1].IsBuffer()) {
    const auto buffer = info[1].As<Napi::Buffer<std::uint8_t>>();
    const std::vector<std::uint8_t> bytes(buffer.Data(), buffer.Data() + buffer.Length());
    EmitResult(action.c_str(), &bytes);
  } else {
    EmitResult(action.c_str(), nullptr);
  }
  return info.Env().Undefined();
}

// Fields are added level by level: module-wide ones always, then hasController, then built, then
// the panel, toolbar and canvas details. A missing key means that level does not exist.
Napi::Value State(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object state = Napi::Object::New(env);
  state.Set("hasCallback", g_hasCallback);
  state.Set("cancelLabel", g_cancelLabel);
  state.Set("doneLabel", g_doneLabel);
  state.Set("windowsOnScreen", static_cast<double>(platform::OrderedWindows().size()));
  if (!g_controller) return state;
  state.Set("hasController", true);
  editor::EditorPanel* panel = Panel();
  state.Set("built", panel != nullptr);
  if (!panel) return state;

  state.Set("visible", panel->isVisible());
  // True only when the panel says it is key and the platform's key window is this same panel.
  state.Set("key", panel->isKeyWindow() && platform::KeyWindow() == panel);
  const auto ordered = platform::OrderedWindows();
  state.Set("front", !ordered.empty() && ordered.front() == panel);
  state.Set("frame", RectObject(env, panel->frame()));
  state.Set("styleMask", panel->styleMask());
  state.Set("buffered", panel->backingType() == platform::BackingStoreType::Buffered);
  state.Set("deferred", panel->isDeferred());
  state.Set("level", panel->level());
  state.Set("opaque", panel->isOpaque());
  state.Set("backgroundColor", ColorArray(env, panel->backgroundColor()));
  state.Set("hasShadow", panel->hasShadow());
  state.Set("floating", panel->isFloatingPanel());
  state.Set("hidesOnDeactivate", panel->hidesOnDeactivate());
  state.Set("collectionBehavior", panel->collectionBehavior());
  state.Set("canBecomeKey", panel->canBecomeKeyWindow());
  state.Set("canBecomeMain", panel->canBecomeMainWindow());
  state.Set("selectedTool", static_cast<double>(g_controller->selectedTool()));
  state.Set("cropActive", g_controller->cropActive());

  const platform::View& toolbar = *g_controller->toolbar();
  Napi::Object tb = RectObject(env, toolbar.frame());
  tb.Set("background",
         ColorArray(env, toolbar.layer().backgroundColor.value_or(platform::Color::clear())));
  tb.Set("cornerRadius", toolbar.layer().cornerRadius);
  state.Set("toolbar", tb);

  Napi::Array controls = Napi::Array::New(env);
  const auto& subviews = toolbar.subviews();
  // The subview index i is passed to RoleOf, as in ButtonForRole, so roles match; subviews that
  // are not buttons are skipped but still use up an index.
  for (std::size_t i = 0; i < subviews.size(); ++i) {
    const auto* b = dynamic_cast<const Button*>(subviews[i].get());
    if (!b) continue;
    Napi::Object o = RectObject(env, b->frame());
    o.Set("role", RoleOf(i));
    o.Set("tag", static_cast<double>(b->tag()));
    o.Set("title", b->attributedTitle().string);
    o.Set("titleColor", ColorArray(env, b->attributedTitle().attributes.foregroundColor));
    o.Set("fontSize", b->attributedTitle().attributes.font.pointSize);
    o.Set("fontWeight", static_cast<int>(b->attributedTitle().attributes.font.weight));
    o.Set("centred", b->attributedTitle().alignment == platform::TextAlignment::Center);
    o.Set("bordered", b->isBordered());
    o.Set("buttonType", static_cast<int>(b->buttonType()));
    o.Set("layerBacked", b->wantsLayer());
    o.Set("background",
          ColorArray(env, b->layer().backgroundColor.value_or(platform::Color::clear())));
    o.Set("cornerRadius", b->layer().cornerRadius);
    o.Set("borderWidth", b->layer().borderWidth);
    o.Set("borderColor", ColorArray(env, b->layer().borderColor));
    o.Set("hasAction", b->hasAction());
    // Appending at Length keeps the array dense even though skipped subviews leave gaps in i.
    controls.Set(controls.Length(), o);
  }
  state.Set("controls", controls);

  const editor::EditorCanvasView& canvas = *g_controller->canvas();
  Napi::Object c = RectObject(env, canvas.frame());
  c.Set("tool", static_cast<double>(canvas.currentTool()));
  c.Set("cropMode", canvas.cropMode());
  c.Set("color", ColorArray(env, canvas.currentColor()));
  c.Set("shapes", static_cast<double>(canvas.shapes().size()));
  c.Set("backingScale", canvas.backingScale());
  c.Set("pixelWidth", canvas.pixelW());
  c.Set("pixelHeight", canvas.pixelH());
  c.Set("displayRect", RectObject(env, canvas.displayRect()));
  c.Set("editingText", canvas.textField() != nullptr);
  c.Set("fieldText", canvas.textField() ? canvas.textField()->stringValue() : std::string());
  c.Set("isFirstResponder", panel->firstResponder() == &canvas);
  state.Set("canvas", c);
  return state;
}

}  // namespace

// Hangs the driver object on the exports; Init calls this only in test-driver builds.
void AddTestDriver(Napi::Env env, Napi::Object exports) {
  Napi::Object driver = Napi::Object::New(env);
  driver.Set("press", Napi::Function::New(env, Press));
  driver.Set("drag", Napi::Function::New(env, Drag));
  driver.Set("type", Napi::Function::New(env, Type));
  driver.Set("escape", Napi::Function::New(env, Escape));
  driver.Set("render", Napi::Function::New(env, Render));
  driver.Set("setScreens", Napi::Function::New(env, SetScreens));
  driver.Set("setMouse", Napi::Function::New(env, SetMouse));
  driver.Set("emit", Napi::Function::New(env, Emit));
  driver.Set("state", Napi::Function::New(env, State));
  exports.Set("driver", driver);
}

}  // namespace addon
