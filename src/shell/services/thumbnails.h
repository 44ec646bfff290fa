#pragma once
// Thumbnails and previews of image files, made natively and handed to the
// page as JPEG data: URIs, so the page never gets a file URL and no local
// server hands out the user's files. Shared by the Search and Rename pages.

#include <optional>
#include <string>

#include "core/config/settings.h"
#include "shell/host.h"

namespace quillet::shell {

inline constexpr int THUMB_BOX = 96; // device pixels: twice the page's 48-pixel slot
inline constexpr int THUMB_QUALITY = 78;
inline constexpr int PREVIEW_BOX = 1400;
inline constexpr int PREVIEW_QUALITY = 86;

// An exactly box × box JPEG of the image's centred square (Lanczos, upright
// by its EXIF orientation, grey kept grey, alpha dropped), as
// "data:image/jpeg;base64,…"; nullopt for a file that is not an image by its
// extension (not opened) or cannot be decoded (logged at debug). Never
// throws; thread-safe.
std::optional<std::string> thumb_data_uri(const std::string& path, int box = THUMB_BOX,
                                          int quality = THUMB_QUALITY);

// As thumb_data_uri, but the whole image fitted inside box × box, never
// enlarged and never cropped.
std::optional<std::string> preview_data_uri(const std::string& path, int box = PREVIEW_BOX,
                                            int quality = PREVIEW_QUALITY);

// A page's thumb answer: {"path", "uri"} with the thumbnail data URI, or a
// null uri when there is none. A file matching `never_analyse` is not opened:
// its uri is null and "neverAnalysed" says why. Never throws; thread-safe.
Json thumb_answer(const std::string& path, const config::StringList& never_analyse = {});

// The in-app preview of one file: {ok false, message} when nothing is at the
// path; {ok, kind "image", uri, name} for an image; otherwise the file is
// opened in its default application through the host and the answer is
// {ok, kind "opened", message}. A file matching `never_analyse` is never
// decoded here: it goes straight to its default application. Thread-safe.
Json quick_look(Host& host, const std::string& path, const config::StringList& never_analyse = {});

// "file://" and the absolute path with every byte outside the unreserved
// characters and "/" percent-encoded.
std::string file_uri(const std::string& path);

} // namespace quillet::shell
