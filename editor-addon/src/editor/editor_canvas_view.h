// The annotation canvas: the base image and where it sits, the committed shapes with undo and
// redo, the shape being drawn, crop mode with its marquee, and the inline text field. Positions
// are view coordinates (points, y-up).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/ed_shape.h"
#include "platform/image.h"
#include "platform/text_field.h"
#include "platform/view.h"

namespace addon::editor {

class EditorCanvasView : public platform::View, public platform::TextFieldDelegate {
 public:
  using ShapeRef = std::shared_ptr<EdShape>;

  // initWithFrame:
  explicit EditorCanvasView(const platform::Rect& frame);
  ~EditorCanvasView() override;

  // Operations for the owner.
  void setBaseImage(std::shared_ptr<platform::Image> image, double pixelW, double pixelH,
                    double backingScale);
  void setCurrentColor(const platform::Color& color) { _currentColor = color; }
  void setCurrentTool(std::int64_t tool);
  void setCropMode(bool on);
  void resetAll();
  void undo();
  void redo();
  void clearAll();
  bool hasShapes() const { return !_shapes.empty(); }
  // Draws the settled picture (the dimmed surroundings, the image, the committed shapes) for the
  // backing scale ahead of the next pass on screen, which then copies it: called while the image
  // is still decoding, the drawing goes on beside the decoding.
  void prepareLayer();
  // PNG bytes of the annotated image at its pixel size; nullopt when there is nothing to export.
  std::optional<std::vector<std::uint8_t>> composePNGData();

  // The notice sent when the canvas leaves crop mode by itself (applied crop, Escape); not sent
  // when the owner calls setCropMode.
  void setCropModeEndedHandler(std::function<void()> handler) {
    _cropModeEnded = std::move(handler);
  }

  // Platform hooks.
  bool isFlipped() const override { return false; }
  // The dimmed surroundings replace what lies beneath.
  bool isOpaque() const override { return true; }
  // It lays whole-pixel images on whole pixels: the layer, and the dragged shape drawn on a
  // surface of its own; the marquee lies on whole pixels.
  bool drawsExactlyInParts() const override { return true; }
  bool acceptsFirstResponder() const override { return true; }
  bool acceptsFirstMouse(const platform::Event*) const override { return true; }
  void setFrameSize(platform::Size size) override;
  void mouseDown(const platform::Event& event) override;
  void mouseDragged(const platform::Event& event) override;
  void mouseUp(const platform::Event& event) override;
  void keyDown(const platform::Event& event) override;
  void onTextCommit(platform::TextField& sender);
  void controlTextDidEndEditing(platform::TextField& field) override;
  void drawRect(const platform::Rect& dirtyRect) override;

  // Drawing into the current context through the mapping m(p) = ((p - o) * (sx, sy)).
  void drawShape(const EdShape& shape, platform::Point origin, double sx, double sy,
                 double lineWidth) const;
  void drawMosaicViewRect(const platform::Rect& r, platform::Point origin, double sx,
                          double sy) const;

  // State, for the owner and for tests.
  const std::shared_ptr<platform::Image>& baseImage() const { return _baseImage; }
  double pixelW() const { return _pixelW; }
  double pixelH() const { return _pixelH; }
  double backingScale() const { return _backingScale; }
  platform::Rect displayRect() const { return _displayRect; }
  const std::vector<ShapeRef>& shapes() const { return _shapes; }
  const std::vector<ShapeRef>& redoShapes() const { return _redo; }
  const ShapeRef& activeShape() const { return _active; }
  const platform::Color& currentColor() const { return _currentColor; }
  std::int64_t currentTool() const { return _currentTool; }
  bool cropMode() const { return _cropMode; }
  bool cropDragging() const { return _cropDragging; }
  platform::Rect cropRect() const { return _cropRect; }
  const std::shared_ptr<platform::TextField>& textField() const { return _textField; }
  platform::Point textAnchor() const { return _textAnchor; }

  // Internal steps, public so that tests can reach the crop and text rules directly.
  void recomputeDisplayRect();
  bool isDragTool() const;
  void applyCrop(const platform::Rect& r);
  void beginTextAtPoint(platform::Point p);
  void commitActiveTextIfAny();
  void removeTextField();
  void commitTextShape(const std::string& text, platform::Point anchor,
                       std::optional<platform::Color> color);

 private:
  platform::Point viewPoint(const platform::Event& event) const {
    return convertPointFromView(event.locationInWindow, nullptr);
  }
  void redisplay() { setNeedsDisplay(true); }
  // The places where a shape shows on screen, in view coordinates: its strokes, not the inside of
  // a rectangle or the space beside a diagonal line.
  void forEachPlaceOf(const EdShape& shape,
                      const std::function<void(const platform::Rect&)>& f) const;
  // Asks for a redraw of those places.
  void redisplayShape(const EdShape& shape);
  // Asks for a redraw of the rows of a pen stroke that its newest piece crosses, wherever a piece
  // of the stroke lies in them: a new piece can change how cairo covers the pixels of older pieces
  // in the same rows (it chooses how to cover a row by all the edges in it), never in other rows,
  // and beside the pieces there is no ink to change.
  void redisplayPenRows(const EdShape& pen);
  // Draws the shape being dragged over what is there: drawn whole on a surface of its own, then
  // laid on the target, so that its pixels do not depend on which part of the target is redrawn.
  // Only the rows of `dirty` are drawn: cutting a shape across its rows leaves the pixels of the
  // rows kept as they are (a cut along them would not).
  void drawActiveShape(const platform::Rect& dirty);
  // The on-screen pass in two parts: what the layer holds (the dimmed surroundings, the image and
  // the committed shapes), and what is drawn over it each time.
  void drawSettled();
  bool drawSettledFromLayer();
  // Brings the layer up to date for a target of `scale` pixels per point; false when it cannot be
  // had (an empty view, no memory for it).
  bool updateLayer(double scale);
  // Gives the blocks of a mosaic picture that straddle the image's edge a colour of the image.
  void recolourEdgeBlocks(const platform::Rect& source, long long cols, long long rows) const;

  std::shared_ptr<platform::Image> _baseImage;
  double _pixelW = 0;
  double _pixelH = 0;
  double _backingScale = 2.0;
  platform::Rect _displayRect;
  std::vector<ShapeRef> _shapes;
  std::vector<ShapeRef> _redo;
  ShapeRef _active;
  platform::Color _currentColor = platform::Color::sRGB(0.898, 0.224, 0.208, 1);
  std::int64_t _currentTool = EdToolPen;
  bool _cropMode = false;
  bool _cropDragging = false;
  platform::Rect _cropRect;
  std::shared_ptr<platform::TextField> _textField;
  platform::Point _textAnchor;
  platform::Point _cropStart;
  bool _committingText = false;
  std::function<void()> _cropModeEnded;
  // The export's drawing surface, kept for the next export of the same size (one image-sized
  // buffer that the encoder also works in).
  std::shared_ptr<platform::Bitmap> _exportBitmap;
  // The settled part of the on-screen pass as last drawn for a target of `scale` pixels per point,
  // so that a pass while a shape is dragged copies it instead of drawing the image and every shape
  // again. It is redrawn when the image, the display rectangle, the size or the scale changed, or
  // when the committed shapes are no longer those drawn into it followed by new ones (undo, clear).
  struct ScreenLayer {
    std::shared_ptr<platform::Bitmap> bitmap;
    double scale = 0;
    std::shared_ptr<platform::Image> image;
    platform::Rect displayRect;
    std::vector<ShapeRef> shapes;  // held, so that a new shape never passes for a gone one
  };
  ScreenLayer _layer;
};

}  // namespace addon::editor
