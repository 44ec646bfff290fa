#pragma once
// Turns one file into a model-ready payload.

#include <optional>
#include <string>

#include "core/extract/extensions.h"
#include "core/extract/extract_guard.h"
#include "core/extract/payload.h"

namespace quillet::extract {

// By lower-cased extension: images → base64 JPEG fitted into max_px ×
// max_px; PDFs → the first page's text when it holds more than 100
// characters, else its rendering; Office files, e-mails and text files → up
// to 4000 characters of text. Throws UnsupportedFileError for reasons of the
// file's own (type, emptiness, unreadable Office archive, not a regular file,
// an image above its pixel limit, a file that takes longer than the
// control's time limit); ExtractStopped when the control's stop check fires;
// other failures (missing file, damaged image or PDF) propagate as their own
// errors. Only the start of long texts is read. Thread-safe.
Payload extract(const std::string& path, int max_px = 768, int jpeg_quality = 90,
                const ExtractControl& control = {});

// The text of a file that can be read without the model, with the same
// guards as extract(): up to 4000 characters of a text file, an Office file,
// an e-mail, or a PDF's first page. nullopt for a file whose content only the
// model can read: an image, a PDF whose first page holds no text, or a type
// Quillet does not read. An empty file is "". Throws as extract() does.
// Thread-safe.
std::optional<std::string> extract_text(const std::string& path,
                                        const ExtractControl& control = {});

// The first 4000 characters of a text file, UTF-8 with bad bytes replaced and
// CR LF / CR turned into LF. Reads only the start of the file; throws
// UnsupportedFileError for anything but a regular file.
std::string read_text_snippet(const std::string& path);

} // namespace quillet::extract
