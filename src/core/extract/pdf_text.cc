/*
 * Reads the first page of a PDF through Poppler, either as UTF-8 text or as an RGB image. Both
 * public functions take the process-wide lock, then call open_first_page, which turns each way a
 * document can be unusable into a PdfError with the file's name. The rendering also works out a
 * scale from the page size, max_px and the pixel limit, and then copies Poppler's four-byte pixels
 * into packed RGB.
 */
#include "core/extract/pdf_text.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/extract/extract_guard.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

namespace quillet::extract {

namespace {

// Poppler keeps process-wide state; one document operation at a time.
std::mutex& poppler_lock() {
  static std::mutex lock;
  return lock;
}

// Swallows the messages Poppler would otherwise print to stderr; failures are reported through
// PdfError.
void quiet(const std::string&, void*) {}

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The document and its first page, released on every path by their owners.
struct FirstPage {
  // The page is declared last so that it is destroyed first, while its document still exists.
  std::unique_ptr<poppler::document> document;
  std::unique_ptr<poppler::page> page;
};

// The caller must hold poppler_lock, and must keep holding it until the returned objects are gone.
FirstPage open_first_page(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });
  FirstPage fp;
  {
    // Poppler reads the checked open file through /proc, never a FIFO or a
    // file swapped in under the same name.
    OpenedFile file(path);
    fp.document.reset(poppler::document::load_from_file(file.proc_path()));
  }
  if (!fp.document) {
    throw PdfError(name_of(path) + ": cannot open the PDF (damaged or password-protected)");
  }
  // A document that needs a password can still load as an object, so it is told apart here, before
  // its pages are asked for.
  if (fp.document->is_locked()) {
    throw PdfError(name_of(path) + ": the PDF is password-protected");
  }
  if (fp.document->pages() < 1) {
    throw PdfError(name_of(path) + ": the PDF has no pages");
  }
  fp.page.reset(fp.document->create_page(0));
  if (!fp.page) {
    throw PdfError(name_of(path) + ": cannot read the first page of the PDF");
  }
  return fp;
}

} // namespace

std::string pdf_first_page_text(const std::string& path) {
  // Taken before `fp` is declared, so the page and document are also destroyed under the lock.
  std::lock_guard lock(poppler_lock());
  FirstPage fp = open_first_page(path);
  poppler::byte_array utf8 = fp.page->text(fp.page->page_rect()).to_utf8();
  // The byte array has no terminating zero, so the string is built from its range. A page without
  // text gives an empty string, not an error.
  return std::string(utf8.begin(), utf8.end());
}

PdfRendering pdf_render_first_page(const std::string& path, int max_px, const ExtractGuard* guard) {
  std::lock_guard lock(poppler_lock());
  FirstPage fp = open_first_page(path);
  if (guard) {
    guard->check();
  }
  const poppler::rectf box = fp.page->page_rect();
  double width_pt = std::abs(box.width());
  double height_pt = std::abs(box.height());
  // NaN would slip through the `<= 0` tests, hence the finite checks.
  if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || width_pt <= 0 || height_pt <= 0) {
    throw PdfError(name_of(path) + ": the first page of the PDF has no size");
  }
  const auto orientation = fp.page->orientation();
  // page_rect ignores the page's rotation; swapping the sides gives the size as displayed.
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
    std::swap(width_pt, height_pt);
  }
  // The page size is whatever the file declares (up to 14,400 inches a
  // side): render for the payload, never at 144 dpi of an arbitrary page.
  const double longest_pt = std::max(width_pt, height_pt);
  double scale = 2.0; // pixels per point, 144 dpi
  // A max_px of 0 or less sets no bound. A 612 × 792 pt page with max_px 1024 gets 1024 / 792 ≈
  // 1.29 pixels per point.
  if (max_px > 0) {
    scale = std::min(scale, max_px / longest_pt);
  }
  const double pixels = width_pt * height_pt * scale * scale;
  if (pixels > static_cast<double>(MAX_RENDER_PIXELS)) {
    // Pixels grow with the square of the scale, hence the root: 4000 × 4000 pt at scale 2 would be
    // 64 million pixels, so the scale is halved to 1, giving 16 million.
    scale *= std::sqrt(static_cast<double>(MAX_RENDER_PIXELS) / pixels);
  }
  // The small subtraction keeps rounding noise just above a whole number from adding a pixel.
  // Clamping comes before the cast because a double outside int's range must not be converted.
  auto at_scale = [](double points, double s) {
    const double px = std::ceil(points * s - 1e-6);
    return static_cast<int>(std::clamp(px, 1.0, 1e9));
  };
  PdfRendering out;
  // Uses the fixed 2.0 rather than `scale`, so the reported size does not depend on max_px: 612 ×
  // 792 pt gives 1224 × 1584.
  out.full_width = at_scale(width_pt, 2.0);
  out.full_height = at_scale(height_pt, 2.0);

  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_argb32);
  const double dpi = 72.0 * scale;
  poppler::image img = renderer.render_page(fp.page.get(), dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) {
    throw PdfError(name_of(path) + ": cannot render the first page of the PDF");
  }
  RgbImage& rgb = out.image;
  rgb.width = img.width();
  rgb.height = img.height();
  rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
  const char* data = img.const_data();
  // Source rows may be padded, so they are stepped by this stride, while the target rows are
  // packed at three bytes a pixel.
  const int stride = img.bytes_per_row();
  for (int y = 0; y < rgb.height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint8_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    std::uint8_t* dst = rgb.pixels.data() + static_cast<std::size_t>(y) * rgb.width * 3;
    for (int x = 0; x < rgb.width; ++x) {
      // ARGB32 in native (little-endian) order: B, G, R, A.
      dst[3 * x] = row[4 * x + 2];
      // The alpha byte at offset 3 is dropped, as the paper colour is opaque white.
      dst[3 * x + 1] = row[4 * x + 1];
      dst[3 * x + 2] = row[4 * x];
    }
  }
  return out;
}

} // namespace quillet::extract
