#pragma once
// What the libvips users in Quillet share: the owning pointer every VipsImage
// is held in, and the conversion every decoded image goes through before it
// is resized.

#include <memory>
#include <string>

#include <vips/vips.h>

namespace quillet::extract {

class ExtractGuard;
class OpenedFile;

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

enum class GreyBands {
  Expand, // grey becomes three equal RGB bands
  Keep    // grey stays one band
};

// To 8-bit sRGB with exactly three bands, or with GreyBands::Keep an 8- or
// 16-bit grey image to 8-bit grey with one band. Alpha is dropped, never
// composited. Throws ImageDecodeError.
VipsPtr to_8bit(VipsPtr image, GreyBands grey);

// An opened file's image header and the libvips loader that read it.
struct CheckedHeader {
  VipsPtr image;
  std::string loader; // "VipsForeignLoad…"
};

// Reads the header of the opened `file` (named `path` in errors) with the
// given pixel access, after checking that the content is one of the formats
// Quillet decodes (never PDF, SVG, libvips' own or text formats, and through
// ImageMagick only BMP) and before any pixel is decoded, that it declares no
// more pixels than its format's limit. Throws ImageDecodeError, and
// UnsupportedFileError for an image too large. Thread-safe.
CheckedHeader open_checked_header(const OpenedFile& file, const std::string& path,
                                  VipsAccess access);

// Resamples to exactly tw × th with `kernel`: the one resize of payloads
// (bicubic) and thumbnails (Lanczos). A side the resampler rounds off by a
// pixel is cropped or extended, since the size is a promise. Throws
// ImageDecodeError.
VipsPtr resize_exact(VipsPtr image, int tw, int th, VipsKernel kernel);

// Encodes a baseline 4:2:0 JPEG at `quality` without metadata. With a guard,
// a stop or the deadline ends the evaluation of the pixels behind `image`
// (ExtractStopped or UnsupportedFileError); else throws ImageDecodeError.
std::string encode_jpeg(VipsImage* image, int quality, const ExtractGuard* guard);

} // namespace quillet::extract
