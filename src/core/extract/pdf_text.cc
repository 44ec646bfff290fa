#include "extract/pdf_text.h"

#include <filesystem>
#include <memory>
#include <mutex>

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

void quiet(const std::string&, void*) {}

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The document and its first page, released on every path by their owners.
struct FirstPage {
  std::unique_ptr<poppler::document> document;
  std::unique_ptr<poppler::page> page;
};

FirstPage open_first_page(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });
  FirstPage fp;
  fp.document.reset(poppler::document::load_from_file(path));
  if (!fp.document) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      throw PdfError(name_of(path) + ": no such file");
    }
    throw PdfError(name_of(path) + ": cannot open the PDF (damaged or password-protected)");
  }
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
  std::lock_guard lock(poppler_lock());
  FirstPage fp = open_first_page(path);
  poppler::byte_array utf8 = fp.page->text(fp.page->page_rect()).to_utf8();
  return std::string(utf8.begin(), utf8.end());
}

RgbImage pdf_render_first_page(const std::string& path) {
  std::lock_guard lock(poppler_lock());
  FirstPage fp = open_first_page(path);
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_argb32);
  poppler::image img = renderer.render_page(fp.page.get(), 144.0, 144.0);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) {
    throw PdfError(name_of(path) + ": cannot render the first page of the PDF");
  }
  RgbImage rgb;
  rgb.width = img.width();
  rgb.height = img.height();
  rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
  const char* data = img.const_data();
  const int stride = img.bytes_per_row();
  for (int y = 0; y < rgb.height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint8_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    std::uint8_t* out = rgb.pixels.data() + static_cast<std::size_t>(y) * rgb.width * 3;
    for (int x = 0; x < rgb.width; ++x) {
      // ARGB32 in native (little-endian) order: B, G, R, A.
      out[3 * x] = row[4 * x + 2];
      out[3 * x + 1] = row[4 * x + 1];
      out[3 * x + 2] = row[4 * x];
    }
  }
  return rgb;
}

} // namespace quillet::extract
