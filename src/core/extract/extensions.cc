/*
 * Defines the extension sets by which files are sorted into kinds, and derives the lower-case,
 * dotted key that is looked up in them.
 */
#include "core/extract/extensions.h"

#include <algorithm>
#include <filesystem>

namespace quillet::extract {

const std::set<std::string> IMAGE_EXTS = {".avif", ".bmp", ".gif", ".heic", ".heif",
                                          ".jpeg", ".jpg", ".png", ".tiff", ".webp"};
// AVIF is left out here but is in LIBHEIF_EXTS: extract's image path gives up on these two when no
// native decoder is available, while AVIF goes on to the general one.
const std::set<std::string> HEIF_EXTS = {".heic", ".heif"};
const std::set<std::string> TEXT_EXTS = {".csv", ".html", ".json", ".log", ".md", ".txt", ".xml"};
const std::set<std::string> PDF_EXTS = {".pdf"};
const std::set<std::string> OFFICE_EXTS = {".docx", ".pptx", ".xlsx"};
const std::set<std::string> EMAIL_EXTS = {".eml"};
const std::set<std::string> LIBHEIF_EXTS = {".avif", ".heic", ".heif"};

std::string file_extension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  // The last dot must follow a character that is not a dot: "a.b.TXT" gives ".txt", "..." gives
  // nothing.
  if (dot == std::string::npos || name.find_first_not_of('.') == std::string::npos ||
      dot < name.find_first_not_of('.')) {
    return {};
  }
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

const std::set<std::string>& supported_exts() {
  static const std::set<std::string> all = [] {
    std::set<std::string> s;
    for (const auto* set : {&IMAGE_EXTS, &TEXT_EXTS, &PDF_EXTS, &OFFICE_EXTS, &EMAIL_EXTS}) {
      s.insert(set->begin(), set->end());
    }
    return s;
  }();
  return all;
}

} // namespace quillet::extract
