#pragma once
// The payload of a JPEG file made straight through libjpeg: decoded at the
// reduced DCT scale, reduced row by row as the rows arrive, and encoded as
// they leave, so neither a full-size image nor a libvips pipeline is needed.

#include <optional>
#include <string>

namespace quillet::extract {

class ExtractGuard;
class OpenedFile;

// True when the file starts like a JPEG (the SOI marker).
bool looks_like_jpeg(const OpenedFile& file);

// The payload JPEG of the JPEG `file` (opened from `path`), by the same rules
// as file_to_jpeg: decoded at 1/s for s = jpeg_shrink_factor, fitted from
// ⌈W/s⌉ × ⌈H/s⌉ into max_px × max_px (bicubic), baseline 4:2:0 at `quality`,
// no metadata, no EXIF orientation. nullopt for JPEGs stored as CMYK or YCCK,
// which only the general decoder converts. Throws ImageDecodeError,
// UnsupportedFileError when too large, and the guard's errors once it expires.
// Thread-safe.
std::optional<std::string> jpeg_file_to_payload(const OpenedFile& file, const std::string& path,
                                                int max_px, int quality, const ExtractGuard* guard);

// The thumbnail of the JPEG `file`: with `square`, its centred square as
// box × box; else the whole image fitted inside box × box, never enlarged.
// Decoded at 1/s for s = jpeg_shrink_factor(W, H, box), Lanczos3, a grey
// JPEG kept grey, baseline 4:2:0 at `quality`, no metadata. nullopt where the
// general decoder must do it: CMYK or YCCK, an EXIF orientation to apply, a
// square smaller than the box. Throws as jpeg_file_to_payload. Thread-safe.
std::optional<std::string> jpeg_file_to_thumbnail(const OpenedFile& file, const std::string& path,
                                                  int box, int quality, bool square,
                                                  const ExtractGuard* guard = nullptr);

} // namespace quillet::extract
