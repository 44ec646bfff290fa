#pragma once
// The first page of a PDF: its text, or its rendering.

#include <string>

#include "core/extract/image_codec.h"

namespace quillet::extract {

// A PDF that Poppler cannot open, is locked or has no pages.
class PdfError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class ExtractGuard;

// The most pixels a page is ever rendered with, whatever bound is asked for.
inline constexpr long long MAX_RENDER_PIXELS = 16'000'000;

// Opens the document and returns the first page's text. Throws PdfError
// ("{name}: …" naming a damaged, password-protected or empty PDF), util::OsError
// when the file cannot be opened, UnsupportedFileError when it is no regular file.
std::string pdf_first_page_text(const std::string& path);

// The first page rendered on white, and the size it has at 144 dpi.
struct PdfRendering {
  RgbImage image;     // no larger than needed for max_px (see below)
  int full_width = 0; // the page at 144 dpi, the size the payload is fitted from
  int full_height = 0;
};

// Renders the first page on white at the scale a payload of max_px needs:
// 144 dpi, or less so that the longer side is at most max_px, and never more
// than MAX_RENDER_PIXELS whatever the page declares. Throws as above; with a
// guard, also once it expires.
PdfRendering pdf_render_first_page(const std::string& path, int max_px,
                                   const ExtractGuard* guard = nullptr);

} // namespace quillet::extract
