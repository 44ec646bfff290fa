#pragma once
// Image decoding, fitting and JPEG encoding on libvips, shared by payloads
// and thumbnails. Thread-safe; libvips is initialised once per process.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/extract/payload.h"

namespace quillet::extract {

class ExtractGuard;

// The largest image, in pixels, that is decoded at all: formats that decode
// row by row or shrink while loading stay near the size of the result.
inline constexpr long long MAX_IMAGE_PIXELS = 100'000'000;
// The limit for images that can only be decoded whole (interlaced PNG, GIF,
// BMP and other formats read through ImageMagick), held in memory at once.
inline constexpr long long MAX_WHOLE_DECODE_PIXELS = 16'000'000;
// HEIF/AVIF are decoded whole too, but phone cameras reach 48 megapixels.
inline constexpr long long MAX_HEIF_PIXELS = 50'000'000;

// An image file that could not be decoded; carries the decoder's message.
class ImageDecodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// 8-bit RGB pixels, rows top to bottom.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels; // width * height * 3
};

// Initialises libvips once (one worker thread per image, no operation cache).
void ensure_vips();

// The size an image of w × h gets inside bound × bound: unchanged when it
// fits; else the longer side becomes the bound and the shorter side the
// neighbouring whole number that keeps the ratio closest (a tie goes down),
// at least 1.
std::pair<int, int> fit_size(int w, int h, int bound);

// The JPEG decoding divisor: the largest of 8, 4, 2, 1 not above
// min(⌊w/bound⌋, ⌊h/bound⌋).
int jpeg_shrink_factor(int w, int h, int bound);

// Decodes the first frame of an image file (JPEG at reduced DCT scale and
// WebP at reduced scale when it is bigger than the bound), converts to 8-bit
// RGB dropping any alpha without compositing, fits it into max_px × max_px
// with a bicubic filter and encodes a baseline 4:2:0 JPEG without metadata.
// No EXIF orientation is applied. The declared size is checked before any
// pixel is decoded. Throws ImageDecodeError; UnsupportedFileError for a file
// that is not a regular file or declares more pixels than its format's limit;
// with a guard, ExtractStopped or UnsupportedFileError once it expires.
std::string file_to_jpeg(const std::string& path, int max_px, int quality,
                         const ExtractGuard* guard = nullptr);

// The error for an image of width × height above its format's pixel limit:
// "{name}: the image is too large (W × H pixels; at most N megapixels are read)".
UnsupportedFileError image_too_large(const std::string& name, int width, int height,
                                     long long limit);

// The pixel limit for an image of this libvips loader ("VipsForeignLoad…"),
// interlaced or not; images above it are refused before decoding.
long long pixel_limit(const std::string& loader, bool interlaced);

// Fits an RGB image into max_px × max_px (bicubic) and encodes it as above.
std::string rgb_to_jpeg(const RgbImage& image, int max_px, int quality,
                        const ExtractGuard* guard = nullptr);

// Resamples an RGB image to exactly width × height (bicubic) and encodes it as above.
std::string rgb_to_jpeg_sized(const RgbImage& image, int width, int height, int quality,
                              const ExtractGuard* guard = nullptr);

// The native (HEIF/AVIF) decoder: libheif through libvips, decoding the
// primary image with its orientation applied, scaled so the longer side is at
// most max_px (0: full size). Images above MAX_HEIF_PIXELS are not decoded.
// Never throws: any failure is nullopt.
namespace native {
bool available();
std::optional<RgbImage> decode(const std::string& path, int max_px = 0);
} // namespace native

} // namespace quillet::extract
