#include "core/extract/thumbnail.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <vips/vips.h>

#include "core/extract/extensions.h"
#include "core/extract/extract_guard.h"
#include "core/extract/image_codec.h"
#include "core/extract/jpeg_payload.h"
#include "core/extract/vips_image.h"
#include "core/util/log.h"

namespace quillet::extract {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("thumbnails");
}

class ThumbError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) {
  std::string message = vips_error_buffer();
  vips_error_clear();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  throw ThumbError(message.empty() ? what : what + ": " + message);
}

int orientation_of(VipsImage* image) {
  int orientation = 1;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0 &&
      vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) != 0) {
    vips_error_clear();
    return 1;
  }
  return orientation;
}

// Decodes the first frame of the opened file, by the same format allow-list
// and pixel limits as extraction. JPEGs are decoded at the reduced DCT scale
// that still covers the box, so a large photo is never held at full size;
// HEIF and AVIF come through libheif, which applies their own rotation.
VipsPtr open_image(const OpenedFile& file, const std::string& path, int box, bool& upright) {
  CheckedHeader header = open_checked_header(file, path, VIPS_ACCESS_RANDOM);
  upright = header.loader.rfind("VipsForeignLoadHeif", 0) == 0;
  const int orientation = orientation_of(header.image.get());
  const bool turned = !upright && orientation > 1 && orientation <= 8;
  if (header.loader == "VipsForeignLoadJpegFile") {
    // Rotating needs the pixels in any order; an upright image streams.
    const VipsAccess access = turned ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL;
    const int shrink = jpeg_shrink_factor(header.image->Xsize, header.image->Ysize, box);
    VipsImage* raw = nullptr;
    if (vips_jpegload(file.proc_path().c_str(), &raw, "shrink", shrink, "access", access, "fail_on",
                      VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
      fail("cannot decode image file");
    }
    return VipsPtr(raw);
  }
  if (upright || turned) {
    return std::move(header.image);
  }
  // Read again for streaming, and checked again: the bytes are read anew.
  return open_checked_header(file, path, VIPS_ACCESS_SEQUENTIAL).image;
}

VipsPtr apply_orientation(VipsPtr image) {
  VipsImage* out = nullptr;
  if (orientation_of(image.get()) == 1) {
    return image;
  }
  if (vips_autorot(image.get(), &out, nullptr) != 0) {
    fail("cannot apply the orientation");
  }
  return VipsPtr(out);
}

VipsPtr centred_square(VipsPtr image) {
  const int w = image->Xsize;
  const int h = image->Ysize;
  const int side = std::min(w, h);
  if (w == h) {
    return image;
  }
  // A half-pixel offset of an odd difference rounds down; invisible at
  // thumbnail size.
  VipsImage* out = nullptr;
  if (vips_crop(image.get(), &out, (w - side) / 2, (h - side) / 2, side, side, nullptr) != 0) {
    fail("cannot crop the image");
  }
  return VipsPtr(out);
}

} // namespace

std::optional<std::string> image_thumbnail_jpeg(const std::string& path, int box, int quality,
                                                ThumbShape shape) {
  if (IMAGE_EXTS.count(file_extension(path)) == 0 || box <= 0) {
    return std::nullopt;
  }
  // libvips keeps its error buffer only once it is started.
  bool vips_used = false;
  // The same deadline as an extraction: the page asks for thumbnails of every
  // row on screen, so a hostile file must cost no more here than there.
  const ExtractControl control;
  try {
    // Only a regular file is read: a FIFO or a device put in an image's
    // place never blocks the call.
    const OpenedFile file(path);
    const ExtractGuard guard(fs::path(path).filename().string(), control);
    // Most photos are upright JPEGs: libjpeg alone decodes them at the
    // reduced scale, resamples the rows as they arrive and encodes the
    // result, with no image pipeline to build per call.
    if (looks_like_jpeg(file)) {
      if (auto bytes = jpeg_file_to_thumbnail(file, path, box, quality,
                                              shape == ThumbShape::CentredSquare, &guard)) {
        return bytes;
      }
    }
    ensure_vips();
    vips_used = true;
    bool upright = false;
    VipsPtr image = open_image(file, path, box, upright);
    if (!upright) {
      image = apply_orientation(std::move(image));
    }
    // Grey stays grey (a 16-bit grey becomes 8-bit); anything else becomes
    // 8-bit RGB.
    image = to_8bit(std::move(image), GreyBands::Keep);
    if (shape == ThumbShape::CentredSquare) {
      image = resize_exact(centred_square(std::move(image)), box, box, VIPS_KERNEL_LANCZOS3);
    } else {
      const auto [tw, th] = fit_size(image->Xsize, image->Ysize, box);
      image = resize_exact(std::move(image), tw, th, VIPS_KERNEL_LANCZOS3);
    }
    // Pixels are decoded only here, under the deadline.
    return encode_jpeg(image.get(), quality, &guard);
  } catch (const std::exception& e) {
    if (vips_used) {
      vips_error_clear();
    }
    log()->debug("{} failed for {}: {}",
                 shape == ThumbShape::CentredSquare ? "thumbnail" : "preview", path, e.what());
    return std::nullopt;
  }
}

} // namespace quillet::extract
