#include "extract/extract.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "extract/email_text.h"
#include "extract/image_codec.h"
#include "extract/office_text.h"
#include "extract/pdf_text.h"
#include "util/base64.h"
#include "util/fs_ops.h"
#include "util/unicode.h"

namespace quillet::extract {

namespace {

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// How many characters of first-page text make a PDF a text payload.
constexpr std::size_t PDF_TEXT_THRESHOLD = 100;

Payload image_payload(const std::string& path, const std::string& ext, int max_px, int quality) {
  if (IMAGEIO_EXTS.count(ext)) {
    if (auto decoded = native::decode(path, max_px)) {
      return {"image", util::base64_encode(rgb_to_jpeg(*decoded, max_px, quality))};
    }
    if (HEIF_EXTS.count(ext) && !native::available()) {
      throw UnsupportedFileError(name_of(path) +
                                 ": this computer could not decode the image, and the libheif "
                                 "fallback is not installed");
    }
  }
  return {"image", util::base64_encode(file_to_jpeg(path, max_px, quality))};
}

Payload pdf_payload(const std::string& path, int max_px, int quality) {
  std::string text = util::take(util::sanitize_utf8(pdf_first_page_text(path)), TEXT_SNIPPET_CHARS);
  if (util::length(util::trim(text)) > PDF_TEXT_THRESHOLD) {
    return {"text", text};
  }
  RgbImage page = pdf_render_first_page(path);
  return {"image", util::base64_encode(rgb_to_jpeg(page, max_px, quality))};
}

} // namespace

std::string read_text_snippet(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw util::OsError(errno, path);
  }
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
      int err = errno;
      ::close(fd);
      throw util::OsError(err, path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return util::take(util::normalize_line_ends(util::sanitize_utf8(bytes)), TEXT_SNIPPET_CHARS);
}

Payload extract(const std::string& path, int max_px, int jpeg_quality) {
  const std::string ext = file_extension(path);
  if (IMAGE_EXTS.count(ext)) {
    return image_payload(path, ext, max_px, jpeg_quality);
  }
  if (PDF_EXTS.count(ext)) {
    return pdf_payload(path, max_px, jpeg_quality);
  }
  if (OFFICE_EXTS.count(ext)) {
    return {"text", office_text(path)};
  }
  if (EMAIL_EXTS.count(ext)) {
    return {"text", email_text(path)};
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

} // namespace quillet::extract
