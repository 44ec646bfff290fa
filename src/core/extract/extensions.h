#pragma once
// The extension sets that decide what Quillet can read. Extensions are lower
// case with their leading dot.

#include <set>
#include <string>

namespace quillet::extract {

extern const std::set<std::string> IMAGE_EXTS;
extern const std::set<std::string> HEIF_EXTS;
extern const std::set<std::string> TEXT_EXTS;
extern const std::set<std::string> PDF_EXTS;
extern const std::set<std::string> OFFICE_EXTS;
extern const std::set<std::string> EMAIL_EXTS;
extern const std::set<std::string> LIBHEIF_EXTS; // decoded through libheif (AVIF too)

inline constexpr std::size_t TEXT_SNIPPET_CHARS = 4000;

// The lower-cased part of a file name from its last dot on; a dot that starts
// the name does not count ("README" and ".profile" have none).
std::string file_extension(const std::string& path);

// IMAGE_EXTS ∪ TEXT_EXTS ∪ PDF_EXTS ∪ OFFICE_EXTS ∪ EMAIL_EXTS.
const std::set<std::string>& supported_exts();

} // namespace quillet::extract
