#pragma once
// Text of Office Open XML files (.docx, .pptx, .xlsx).

#include <cstddef>
#include <string>
#include <vector>

namespace quillet::extract {

class ExtractGuard;

// The largest archive member read, uncompressed; a bigger (or bomb-like)
// member makes the file unreadable instead of exhausting memory.
inline constexpr std::size_t OFFICE_MEMBER_CAP = 32u << 20;

// The lines of an Office file, joined with LF and cut to 4000 characters.
// Members are read as streams and reading stops once the snippet is full.
// Throws UnsupportedFileError "{name}: not a readable Office file ({detail})"
// or "{name}: no readable text found" (and "{name}: not a regular file"),
// util::OsError when the file cannot be opened, and the guard's errors.
std::string office_text(const std::string& path, const ExtractGuard* guard = nullptr);

// Paragraphs of one XML part: the text of every namespaced `p` element,
// else every non-blank namespaced `t`. Throws std::runtime_error with the XML
// parser's message when the part is not well formed.
std::vector<std::string> xml_paragraphs(const std::string& xml);

} // namespace quillet::extract
