#include "shell/services/thumbnails.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <vips/vips.h>

#include "core/config/never_analyse.h"
#include "core/extract/extensions.h"
#include "core/extract/extract_guard.h"
#include "core/extract/image_codec.h"
#include "core/extract/jpeg_payload.h"
#include "core/extract/vips_image.h"
#include "core/util/base64.h"
#include "core/util/log.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("webui.thumbs");
}

using extract::VipsPtr;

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

enum class Shape { CentredSquare, Fitted };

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
VipsPtr open_image(const extract::OpenedFile& file, const std::string& path, int box,
                   bool& upright) {
  extract::CheckedHeader header = extract::open_checked_header(file, path, VIPS_ACCESS_RANDOM);
  upright = header.loader.rfind("VipsForeignLoadHeif", 0) == 0;
  const int orientation = orientation_of(header.image.get());
  const bool turned = !upright && orientation > 1 && orientation <= 8;
  if (header.loader == "VipsForeignLoadJpegFile") {
    // Rotating needs the pixels in any order; an upright image streams.
    const VipsAccess access = turned ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL;
    const int shrink = extract::jpeg_shrink_factor(header.image->Xsize, header.image->Ysize, box);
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
  return extract::open_checked_header(file, path, VIPS_ACCESS_SEQUENTIAL).image;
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

// Lanczos resampling to exactly tw × th.
VipsPtr resample(VipsPtr image, int tw, int th) {
  if (image->Xsize == tw && image->Ysize == th) {
    return image;
  }
  VipsImage* out = nullptr;
  if (vips_resize(image.get(), &out, static_cast<double>(tw) / image->Xsize, "vscale",
                  static_cast<double>(th) / image->Ysize, "kernel", VIPS_KERNEL_LANCZOS3,
                  nullptr) != 0) {
    fail("cannot resize the image");
  }
  image.reset(out);
  if (image->Xsize != tw || image->Ysize != th) {
    // The resampler may round a side one pixel off; the size is a promise.
    if (vips_crop(image.get(), &out, 0, 0, std::min(tw, image->Xsize), std::min(th, image->Ysize),
                  nullptr) != 0) {
      fail("cannot resize the image");
    }
    image.reset(out);
    if (vips_embed(image.get(), &out, 0, 0, tw, th, "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
      fail("cannot resize the image");
    }
    image.reset(out);
  }
  return image;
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

std::string jpeg_data_uri(const std::string& bytes) {
  return "data:image/jpeg;base64," + util::base64_encode(bytes);
}

std::optional<std::string> make(const std::string& path, int box, int quality, Shape shape) {
  if (extract::IMAGE_EXTS.count(extract::file_extension(path)) == 0 || box <= 0) {
    return std::nullopt;
  }
  // libvips keeps its error buffer only once it is started.
  bool vips_used = false;
  // The same deadline as an extraction: the page asks for thumbnails of every
  // row on screen, so a hostile file must cost no more here than there.
  const extract::ExtractControl control;
  try {
    // Only a regular file is read: a FIFO or a device put in an image's
    // place never blocks the call.
    const extract::OpenedFile file(path);
    const extract::ExtractGuard guard(fs::path(path).filename().string(), control);
    // Most photos are upright JPEGs: libjpeg alone decodes them at the
    // reduced scale, resamples the rows as they arrive and encodes the
    // result, with no image pipeline to build per call.
    if (extract::looks_like_jpeg(file)) {
      if (auto bytes = extract::jpeg_file_to_thumbnail(file, path, box, quality,
                                                       shape == Shape::CentredSquare, &guard)) {
        return jpeg_data_uri(*bytes);
      }
    }
    extract::ensure_vips();
    vips_used = true;
    bool upright = false;
    VipsPtr image = open_image(file, path, box, upright);
    if (!upright) {
      image = apply_orientation(std::move(image));
    }
    // Grey stays grey (a 16-bit grey becomes 8-bit); anything else becomes
    // 8-bit RGB.
    image = extract::to_8bit(std::move(image), extract::GreyBands::Keep);
    if (shape == Shape::CentredSquare) {
      image = resample(centred_square(std::move(image)), box, box);
    } else {
      const auto [tw, th] = extract::fit_size(image->Xsize, image->Ysize, box);
      image = resample(std::move(image), tw, th);
    }
    // Pixels are decoded only here, under the deadline.
    return jpeg_data_uri(extract::encode_jpeg(image.get(), quality, &guard));
  } catch (const std::exception& e) {
    if (vips_used) {
      vips_error_clear();
    }
    log()->debug("{} failed for {}: {}", shape == Shape::CentredSquare ? "thumbnail" : "preview",
                 path, e.what());
    return std::nullopt;
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

} // namespace

std::optional<std::string> thumb_data_uri(const std::string& path, int box, int quality) {
  return make(path, box, quality, Shape::CentredSquare);
}

std::optional<std::string> preview_data_uri(const std::string& path, int box, int quality) {
  return make(path, box, quality, Shape::Fitted);
}

std::string file_uri(const std::string& path) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

Json quick_look(Host& host, const std::string& path, const config::StringList& never_analyse) {
  const std::string name = fs::path(path).filename().string();
  Json out;
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    out["ok"] = false;
    out["message"] = name + " is no longer there.";
    return out;
  }
  const bool kept_private = config::never_analyse_match(never_analyse, path).has_value();
  if (auto uri = kept_private ? std::nullopt : preview_data_uri(path)) {
    out["ok"] = true;
    out["kind"] = "image";
    out["uri"] = *uri;
    out["name"] = name;
    return out;
  }
  // Not an image, or one that cannot be decoded: the system's own viewer
  // shows it. Whether it managed to is not ours to report.
  const std::string error = host.open_uri(file_uri(path));
  if (!error.empty()) {
    log()->debug("open failed for {}: {}", path, error);
  }
  out["ok"] = true;
  out["kind"] = "opened";
  out["message"] = "Opened " + name + " in its default app.";
  return out;
}

Json thumb_answer(const std::string& path, const config::StringList& never_analyse) {
  Json out;
  out["path"] = path;
  if (auto pattern = config::never_analyse_match(never_analyse, path)) {
    out["uri"] = Json();
    out["neverAnalysed"] = config::never_analysed_reason(*pattern);
    return out;
  }
  const auto uri = thumb_data_uri(path);
  out["uri"] = uri ? Json(*uri) : Json();
  return out;
}

} // namespace quillet::shell
