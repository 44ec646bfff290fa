#pragma once
// The first page of a PDF: its text, or its rendering.

#include <string>

#include "extract/image_codec.h"

namespace quillet::extract {

// A PDF that Poppler cannot open, is locked or has no pages.
class PdfError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct PdfFirstPage {
  std::string text; // the page's text, whole page area
};

// Opens the document and returns the first page's text. Throws PdfError
// ("{name}: …" naming a damaged, password-protected or empty PDF).
std::string pdf_first_page_text(const std::string& path);

// Renders the first page at 144 dpi on white. Throws PdfError.
RgbImage pdf_render_first_page(const std::string& path);

} // namespace quillet::extract
