#pragma once
// Turns one file into a model-ready payload.

#include <string>

#include "extract/extensions.h"
#include "extract/payload.h"

namespace quillet::extract {

// By lower-cased extension: images → base64 JPEG fitted into max_px ×
// max_px; PDFs → the first page's text when it holds more than 100
// characters, else its rendering; Office files, e-mails and text files → up
// to 4000 characters of text. Throws UnsupportedFileError for reasons of the
// file's own (type, emptiness, unreadable Office archive); other failures
// (missing file, damaged image or PDF) propagate as their own errors.
// Thread-safe.
Payload extract(const std::string& path, int max_px = 768, int jpeg_quality = 90);

// The first 4000 characters of a text file, UTF-8 with bad bytes replaced and
// CR LF / CR turned into LF. Reads only the start of the file.
std::string read_text_snippet(const std::string& path);

} // namespace quillet::extract
