#pragma once
// Thumbnails and previews of image files as JPEG bytes, decoded under the
// same format allow-list, pixel limits and deadline as extraction.

#include <optional>
#include <string>

namespace quillet::extract {

enum class ThumbShape {
  CentredSquare, // exactly box × box: the image's centred square
  Fitted,        // the whole image inside box × box, never enlarged
};

// A JPEG of the image at `path` (upright by its EXIF orientation, grey kept
// grey, alpha dropped, Lanczos-resampled) in `shape`; nullopt for a file that
// is not an image by its extension (not opened) or cannot be decoded (logged
// at debug). Never throws; thread-safe.
std::optional<std::string> image_thumbnail_jpeg(const std::string& path, int box, int quality,
                                                ThumbShape shape);

} // namespace quillet::extract
