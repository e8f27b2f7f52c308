#include "platform/image.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/jpeg_codec.h"
#include "platform/png_codec.h"
#include "platform/scaled_fill.h"

namespace addon::platform {

namespace {
bool IsWhole(double v) { return std::fabs(v - std::round(v)) < 1e-9; }

// Whether `into`, measured in target pixels, is the bitmap's pixel size at whole-pixel corners,
// without rotation. `cr` holds the context's transform, before the image's own.
bool IsPixelAligned(cairo_t* cr, const Rect& into, double pw, double ph) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0) return false;
  double x0 = into.minX(), y0 = into.minY(), x1 = into.maxX(), y1 = into.maxY();
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  return IsWhole(x0) && IsWhole(y0) && IsWhole(x1) && IsWhole(y1) &&
         std::fabs(std::fabs(x1 - x0) - pw) < 1e-9 && std::fabs(std::fabs(y1 - y0) - ph) < 1e-9;
}

// The size in points of a bitmap whose pixels have the given density (72 dpi when none is given,
// so that points equal pixels).
Size PointSize(const Bitmap& bitmap, std::optional<double> dpiX, std::optional<double> dpiY) {
  const double w = bitmap.pixelsWide(), h = bitmap.pixelsHigh();
  if (dpiX && dpiY && *dpiX > 0 && *dpiY > 0) return {w * 72 / *dpiX, h * 72 / *dpiY};
  return {w, h};
}

struct Decoded {
  std::shared_ptr<Bitmap> bitmap;
  Size size;  // in points
};

// Decodes the data as PNG or JPEG, whichever it is; nullopt when it is neither or does not decode.
std::optional<Decoded> Decode(std::span<const std::uint8_t> data, DecodeListener* listener) {
  if (LooksLikePNG(data)) {
    auto png = DecodePNG(data, listener);
    if (!png) return std::nullopt;
    const Size size = PointSize(*png->bitmap, png->dpiX, png->dpiY);
    return Decoded{std::move(png->bitmap), size};
  }
  if (auto jpeg = DecodeJPEG(data, listener)) {
    const Size size = PointSize(*jpeg, std::nullopt, std::nullopt);
    return Decoded{std::move(jpeg), size};
  }
  return std::nullopt;
}
}  // namespace

Image::Image(Size size, std::shared_ptr<Bitmap> representation,
             std::shared_ptr<const DecodedRows> rows)
    : size_(size), rep_(std::move(representation)), rows_(std::move(rows)) {}

std::shared_ptr<Image> Image::fromData(std::span<const std::uint8_t> data) {
  auto decoded = Decode(data, nullptr);
  return decoded ? std::make_shared<Image>(decoded->size, std::move(decoded->bitmap)) : nullptr;
}

std::shared_ptr<Bitmap> DecodeBitmap(std::span<const std::uint8_t> data) {
  auto decoded = Decode(data, nullptr);
  return decoded ? std::move(decoded->bitmap) : nullptr;
}

void Image::drawInRect(const Rect& into, const Rect& from, CompositingOperation op,
                       double fraction) const {
  GraphicsContext* ctx = GraphicsContext::current();
  if (!ctx || !rep_ || IsEmptyRect(into) || !(size_.width > 0) || !(size_.height > 0)) return;
  const Rect src = IsEmptyRect(from) ? MakeRect(0, 0, size_.width, size_.height) : from;
  // Source rectangle in bitmap pixels, rows counted from the top.
  const double kx = rep_->pixelsWide() / size_.width;
  const double ky = rep_->pixelsHigh() / size_.height;
  const double px = src.minX() * kx, pw = src.size.width * kx;
  const double pTop = (size_.height - src.maxY()) * ky, ph = src.size.height * ky;

  cairo_t* cr = ctx->cairo();
  const bool oneToOne = IsPixelAligned(cr, into, pw, ph);
  const bool filtered = ctx->imageInterpolation() != ImageInterpolation::None && !oneToOne;
  if (filtered && op != CompositingOperation::Copy && fraction >= 1) {
    // The image scaled over what is there: on several threads when that gives cairo's pixels,
    // each band as soon as the rows it reads are decoded.
    ScaledFill fill{into.minX(),      into.minY(),     into.size.width,
                    into.size.height, rep_->surface(), {}};
    if (rows_) fill.waitRows = [rows = rows_](int n) { return rows->waitFor(n); };
    cairo_get_matrix(cr, &fill.toSource);
    cairo_matrix_translate(&fill.toSource, into.minX(), into.maxY());
    cairo_matrix_scale(&fill.toSource, into.size.width / pw, -into.size.height / ph);
    cairo_matrix_translate(&fill.toSource, -px, -pTop);
    if (cairo_matrix_invert(&fill.toSource) == CAIRO_STATUS_SUCCESS) {
      if (FillScaledInBands(cr, fill)) return;
      if (rows_ && !rows_->waitFor(rep_->pixelsHigh())) return;
      FillScaledWithCairo(cr, fill);
      return;
    }
  }
  if (rows_ && !rows_->waitFor(rep_->pixelsHigh())) return;
  cairo_save(cr);
  // The path is fixed in device space now, before the image's own transform below; filling it
  // (rather than clipping and painting) keeps pixman on its plain copy and blend paths.
  cairo_new_path(cr);
  cairo_rectangle(cr, into.minX(), into.minY(), into.size.width, into.size.height);
  // Pixel (u, v) of the bitmap lands at (into.x + (u - px) * sx, into.maxY - (v - pTop) * sy).
  cairo_translate(cr, into.minX(), into.maxY());
  cairo_scale(cr, into.size.width / pw, -into.size.height / ph);
  cairo_translate(cr, -px, -pTop);
  cairo_set_source_surface(cr, rep_->surface(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
  // A drawing that puts each bitmap pixel on exactly one target pixel needs no filter; saying
  // so lets pixman copy rows instead of sampling (the export draws the whole image this way).
  cairo_pattern_set_filter(pattern, filtered ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
  if (op == CompositingOperation::Copy) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  } else {
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  if (fraction >= 1) {
    cairo_fill(cr);
  } else {
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, fraction < 0 ? 0 : fraction);
  }
  cairo_restore(cr);
}

namespace {

// Has the system provide the bitmap's pages a few megabytes at a time, staying at most some tens
// of megabytes ahead of the decoded rows: a file that claims a huge size and then fails is not
// given memory for all of it. Ends with the decoding.
void Populate(const Bitmap& bitmap, const DecodedRows& rows) {
  constexpr std::size_t kStep = 4 << 20, kAhead = 32 << 20;
  const std::size_t stride = static_cast<std::size_t>(bitmap.pixelsWide()) * 4;
  const int step = static_cast<int>(std::max<std::size_t>(1, kStep / stride));
  const int ahead = static_cast<int>(kAhead / stride);
  for (int row = 0; row < bitmap.pixelsHigh(); row += step) {
    if (!rows.waitFor(row - ahead)) return;
    bitmap.populateRows(row, row + step);
  }
}

}  // namespace

class ImageDecoding::Listener : public DecodeListener {
 public:
  void started(const std::shared_ptr<Bitmap>& bitmap, std::optional<double> dpiX,
               std::optional<double> dpiY) override {
    // The system's page faults for a fresh image-sized bitmap took as long as a third of a JPEG
    // decode: another thread takes them ahead of the rows.
    try {
      populating_ = std::thread([bitmap, rows = rows_] { Populate(*bitmap, *rows); });
    } catch (const std::system_error&) {
    }
    {
      std::lock_guard lock(mutex_);
      image_ = std::make_shared<Image>(PointSize(*bitmap, dpiX, dpiY), bitmap, rows_);
      headerRead_ = true;
    }
    changed_.notify_all();
  }
  void rowsDone(int rows) override { rows_->publish(rows); }

  // On the decoding thread, once the decoder returned.
  void ended(bool whole) {
    rows_->end(whole);
    if (populating_.joinable()) populating_.join();
    {
      std::lock_guard lock(mutex_);
      headerRead_ = true;
      whole_ = whole;
    }
    changed_.notify_all();
  }
  bool whole() {
    std::lock_guard lock(mutex_);
    return whole_;
  }
  std::shared_ptr<Image> image() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return headerRead_; });
    return image_;
  }

 private:
  const std::shared_ptr<DecodedRows> rows_ = std::make_shared<DecodedRows>();
  std::thread populating_;  // the decoding thread's
  std::mutex mutex_;
  std::condition_variable changed_;
  bool headerRead_ = false;
  bool whole_ = false;
  std::shared_ptr<Image> image_;
};

ImageDecoding::ImageDecoding(std::vector<std::uint8_t> data)
    : data_(std::move(data)), listener_(std::make_unique<Listener>()) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    run();
  }
}

ImageDecoding::~ImageDecoding() {
  if (thread_.joinable()) thread_.join();
}

void ImageDecoding::run() { listener_->ended(Decode(data_, listener_.get()).has_value()); }

std::shared_ptr<Image> ImageDecoding::image() { return listener_->image(); }

bool ImageDecoding::finish() {
  if (thread_.joinable()) thread_.join();
  if (!finished_) {
    finished_ = true;
    const auto image = listener_->image();
    whole_ = image && listener_->whole();
    // The decoder wrote the pixels behind cairo's back, and it is done now.
    if (whole_) cairo_surface_mark_dirty(image->representation()->surface());
  }
  return whole_;
}

}  // namespace addon::platform
