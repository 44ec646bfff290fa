#include "core/extract/extract.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <tuple>
#include <unistd.h>

#include "core/extract/email_text.h"
#include "core/extract/image_codec.h"
#include "core/extract/office_text.h"
#include "core/extract/pdf_text.h"
#include "core/util/base64.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"

namespace quillet::extract {

namespace {

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// How many characters of first-page text make a PDF a text payload.
constexpr std::size_t PDF_TEXT_THRESHOLD = 100;

Payload image_payload(const std::string& path, const std::string& ext, int max_px, int quality,
                      const ExtractGuard& guard) {
  if (LIBHEIF_EXTS.count(ext)) {
    if (auto decoded = native::decode(path, max_px)) {
      return {"image", util::base64_encode(rgb_to_jpeg(*decoded, max_px, quality, &guard))};
    }
    guard.check();
    if (HEIF_EXTS.count(ext) && !native::available()) {
      throw UnsupportedFileError(name_of(path) +
                                 ": this computer could not decode the image, and the libheif "
                                 "fallback is not installed");
    }
  }
  return {"image", util::base64_encode(file_to_jpeg(path, max_px, quality, &guard))};
}

Payload pdf_payload(const std::string& path, int max_px, int quality, const ExtractGuard& guard) {
  std::string text = util::take(util::sanitize_utf8(pdf_first_page_text(path)), TEXT_SNIPPET_CHARS);
  if (util::length(util::trim(text)) > PDF_TEXT_THRESHOLD) {
    return {"text", text};
  }
  guard.check();
  PdfRendering page = pdf_render_first_page(path, max_px, &guard);
  // The payload keeps the size the page has at 144 dpi fitted into max_px;
  // when the page was too large to render that big, the rendering decides.
  auto [width, height] = fit_size(page.full_width, page.full_height, max_px);
  if (width > page.image.width + 1 || height > page.image.height + 1) {
    std::tie(width, height) = fit_size(page.image.width, page.image.height, max_px);
  }
  return {"image",
          util::base64_encode(rgb_to_jpeg_sized(page.image, width, height, quality, &guard))};
}

} // namespace

std::string read_text_snippet(const std::string& path) {
  OpenedFile file(path);
  const int fd = file.fd();
  // Every character takes at most four bytes, so this many bytes always hold
  // the first 4000 characters.
  std::string bytes(TEXT_SNIPPET_CHARS * 4 + 8, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw util::OsError(errno, path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return util::take(util::normalize_line_ends(util::sanitize_utf8(bytes)), TEXT_SNIPPET_CHARS);
}

Payload extract(const std::string& path, int max_px, int jpeg_quality,
                const ExtractControl& control) {
  const std::string ext = file_extension(path);
  // Checked inside the steps that can take long; reading a text file's first
  // 16 KB cannot.
  const ExtractGuard guard(name_of(path), control);
  // Every reader below opens the file itself; each must find it in the
  // folder being analysed.
  const ReadRootScope root(control.root);
  // A file of no bytes has nothing to name it by, whatever its type: said
  // in the same words as a text of only white space, and never sent on.
  std::error_code size_ec;
  if (std::filesystem::file_size(path, size_ec) == 0 && !size_ec) {
    throw UnsupportedFileError(name_of(path) + ": file is empty");
  }
  if (IMAGE_EXTS.count(ext)) {
    return image_payload(path, ext, max_px, jpeg_quality, guard);
  }
  if (PDF_EXTS.count(ext)) {
    return pdf_payload(path, max_px, jpeg_quality, guard);
  }
  if (OFFICE_EXTS.count(ext)) {
    return {"text", office_text(path, &guard)};
  }
  if (EMAIL_EXTS.count(ext)) {
    return {"text", email_text(path, &guard)};
  }
  if (TEXT_EXTS.count(ext)) {
    std::string snippet = read_text_snippet(path);
    if (util::trim(snippet).empty()) {
      throw UnsupportedFileError(name_of(path) + ": file is empty");
    }
    return {"text", snippet};
  }
  throw UnsupportedFileError(name_of(path) + ": unsupported file type '" + ext + "'");
}

std::optional<std::string> extract_text(const std::string& path, const ExtractControl& control) {
  const std::string ext = file_extension(path);
  const ExtractGuard guard(name_of(path), control);
  const ReadRootScope root(control.root);
  // A file of no bytes is read at once, whatever its type: it holds nothing.
  std::error_code size_ec;
  if (std::filesystem::file_size(path, size_ec) == 0 && !size_ec) {
    return std::string();
  }
  if (PDF_EXTS.count(ext)) {
    // Only the text layer: a page without one is a scan, which the model reads.
    std::string text =
        util::take(util::sanitize_utf8(pdf_first_page_text(path)), TEXT_SNIPPET_CHARS);
    if (util::trim(text).empty()) {
      return std::nullopt;
    }
    return text;
  }
  if (OFFICE_EXTS.count(ext)) {
    return office_text(path, &guard);
  }
  if (EMAIL_EXTS.count(ext)) {
    return email_text(path, &guard);
  }
  if (TEXT_EXTS.count(ext)) {
    return read_text_snippet(path);
  }
  return std::nullopt;
}

} // namespace quillet::extract
