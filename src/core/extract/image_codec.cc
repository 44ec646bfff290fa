#include "core/extract/image_codec.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <filesystem>
#include <unistd.h>

#include <vips/vips.h>

#include "core/extract/extract_guard.h"
#include "core/extract/jpeg_payload.h"
#include "core/extract/payload.h"
#include "core/extract/vips_image.h"
#include "core/util/log.h"

namespace quillet::extract {

namespace {

std::string take_vips_error() {
  std::string message = vips_error_buffer();
  vips_error_clear();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "unknown image error" : message;
}

[[noreturn]] void fail(const std::string& what) {
  throw ImageDecodeError(what + ": " + take_vips_error());
}

// As fail(), with the /proc name the decoder saw put back to the user's path.
[[noreturn]] void fail_file(const std::string& what, const std::string& path,
                            const std::string& source) {
  std::string detail = take_vips_error();
  for (std::size_t at = detail.find(source); at != std::string::npos;
       at = detail.find(source, at + path.size())) {
    detail.replace(at, source.size(), path);
  }
  throw ImageDecodeError(what + " '" + path + "': " + detail);
}

} // namespace

VipsPtr resize_exact(VipsPtr image, int tw, int th, VipsKernel kernel) {
  const int w = image->Xsize;
  const int h = image->Ysize;
  if (tw == w && th == h) {
    return image;
  }
  VipsImage* out = nullptr;
  if (vips_resize(image.get(), &out, static_cast<double>(tw) / w, "vscale",
                  static_cast<double>(th) / h, "kernel", kernel, nullptr) != 0) {
    fail("cannot resize the image");
  }
  image.reset(out);
  if (image->Xsize != tw || image->Ysize != th) {
    // Guard against rounding in the resampler: the size is part of the contract.
    if (vips_crop(image.get(), &out, 0, 0, std::min(tw, image->Xsize), std::min(th, image->Ysize),
                  nullptr) != 0) {
      fail("cannot resize the image");
    }
    image.reset(out);
    if (image->Xsize != tw || image->Ysize != th) {
      if (vips_embed(image.get(), &out, 0, 0, tw, th, "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
        fail("cannot resize the image");
      }
      image.reset(out);
    }
  }
  return image;
}

namespace {

VipsPtr fit(VipsPtr image, int bound) {
  auto [tw, th] = fit_size(image->Xsize, image->Ysize, bound);
  return resize_exact(std::move(image), tw, th, VIPS_KERNEL_CUBIC);
}

// Called by libvips as pixels are computed; a stop or a passed deadline
// kills the evaluation, which then fails with the guard's own error.
void on_eval(VipsImage* image, VipsProgress*, void* user) {
  const auto* guard = static_cast<const ExtractGuard*>(user);
  if (guard->expired()) {
    vips_image_set_kill(image, TRUE);
  }
}

} // namespace

VipsPtr to_8bit(VipsPtr image, GreyBands grey_bands) {
  VipsImage* out = nullptr;
  const VipsInterpretation interp = vips_image_guess_interpretation(image.get());
  const bool grey = grey_bands == GreyBands::Keep && image->Bands <= 2 &&
                    (interp == VIPS_INTERPRETATION_B_W || interp == VIPS_INTERPRETATION_GREY16);
  if (grey) {
    if (image->Bands == 2) {
      if (vips_extract_band(image.get(), &out, 0, nullptr) != 0) {
        fail("cannot drop the alpha channel");
      }
      image.reset(out);
    }
    if (image->BandFmt != VIPS_FORMAT_UCHAR) {
      if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_B_W, nullptr) != 0) {
        fail("cannot convert to 8-bit grey");
      }
      image.reset(out);
    }
  } else {
    if (interp != VIPS_INTERPRETATION_sRGB || image->BandFmt != VIPS_FORMAT_UCHAR) {
      if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
        image.reset(out);
      } else {
        // An interpretation libvips cannot convert: keep the bands, cast below.
        vips_error_clear();
      }
    }
    if (image->Bands > 3) {
      if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) {
        fail("cannot drop the alpha channel");
      }
      image.reset(out);
    } else if (image->Bands < 3) {
      VipsImage* first = nullptr;
      if (vips_extract_band(image.get(), &first, 0, nullptr) != 0) {
        fail("cannot convert to RGB");
      }
      VipsPtr band(first);
      VipsImage* copies[3] = {band.get(), band.get(), band.get()};
      if (vips_bandjoin(copies, &out, 3, nullptr) != 0) {
        fail("cannot convert to RGB");
      }
      image.reset(out);
    }
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) {
      fail("cannot convert to 8 bits");
    }
    image.reset(out);
  }
  return image;
}

// Public libvips API whose header (vips/vector.h) is not part of vips/vips.h.
extern "C" void vips_vector_set_enabled(gboolean enabled);

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("quillet") != 0) {
      util::logger("images")->warn("libvips failed to start: {}", take_vips_error());
    }
    // One image per worker is faster than threads inside one image, and a
    // cache would hold decoded files we never ask for again.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // liborc 0.4.33 frees its generated code unsafely when two workers
    // finish resizes at once (a double free seen in a 2,000-file run);
    // libvips' plain C paths give the same pixels.
    vips_vector_set_enabled(FALSE);
  });
}

std::pair<int, int> fit_size(int w, int h, int bound) {
  if (bound <= 0 || (w <= bound && h <= bound)) {
    return {w, h};
  }
  auto scaled = [bound](int longer, int shorter) {
    const double exact = static_cast<double>(shorter) * bound / longer;
    int down = static_cast<int>(std::floor(exact));
    int up = down + 1;
    // Compare the two candidates' aspect error exactly: |s/bound - shorter/longer|.
    long long err_down =
        std::llabs(static_cast<long long>(down) * longer - static_cast<long long>(shorter) * bound);
    long long err_up =
        std::llabs(static_cast<long long>(up) * longer - static_cast<long long>(shorter) * bound);
    int chosen = err_up < err_down ? up : down;
    return std::max(1, chosen);
  };
  if (w >= h) {
    return {bound, scaled(w, h)};
  }
  return {scaled(h, w), bound};
}

int jpeg_shrink_factor(int w, int h, int bound) {
  if (bound <= 0) {
    return 1;
  }
  const int limit = std::min(w / bound, h / bound);
  for (int s : {8, 4, 2}) {
    if (s <= limit) {
      return s;
    }
  }
  return 1;
}

namespace {

// The loaders of the formats Quillet decodes, in libvips' own order of
// preference; ImageMagick only for BMP. Only these are asked whether a file
// is theirs: libvips' own search runs every installed loader's test first,
// and some of those tests are costly on hostile input (the FITS one, through
// cfitsio, inflates a whole gzip stream in memory), besides handing an
// "image" to PDF, SVG, libvips' own memory-mapped format, matrices and text.
struct AllowedLoader {
  const char* name;
  const char* magic; // bytes the file must start with before the loader is asked; "" for any
};
constexpr AllowedLoader ALLOWED_LOADERS[] = {
    {"VipsForeignLoadPngFile", ""},       {"VipsForeignLoadWebpFile", ""},
    {"VipsForeignLoadNsgifFile", ""},     {"VipsForeignLoadGifFile", ""},
    {"VipsForeignLoadJpegFile", ""},      {"VipsForeignLoadTiffFile", ""},
    {"VipsForeignLoadHeifFile", ""},      {"VipsForeignLoadMagickFile", "BM"},
    {"VipsForeignLoadMagick7File", "BM"},
};

bool starts_with(int fd, const std::string& magic) {
  std::string head(magic.size(), '\0');
  return magic.empty() ||
         (::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
          head == magic);
}

// The class of the first allowed loader that takes the file, or nullptr.
// Call after ensure_vips().
const VipsForeignLoadClass* allowed_loader_for(const std::string& source, int fd) {
  struct Known {
    const VipsForeignLoadClass* load;
    std::string magic;
  };
  // The loaders this build of libvips has; their classes live as long as
  // the process.
  static const std::vector<Known> known = [] {
    std::vector<Known> out;
    for (const auto& allowed : ALLOWED_LOADERS) {
      if (const GType type = g_type_from_name(allowed.name)) {
        out.push_back(
            {static_cast<const VipsForeignLoadClass*>(g_type_class_ref(type)), allowed.magic});
      }
    }
    return out;
  }();
  for (const auto& loader : known) {
    if (loader.load->is_a && starts_with(fd, loader.magic) && loader.load->is_a(source.c_str())) {
      return loader.load;
    }
  }
  return nullptr;
}

} // namespace

long long pixel_limit(const std::string& loader, bool interlaced) {
  if (loader.rfind("VipsForeignLoadHeif", 0) == 0) {
    return MAX_HEIF_PIXELS;
  }
  if (loader.rfind("VipsForeignLoadNsgif", 0) == 0 || loader.rfind("VipsForeignLoadGif", 0) == 0 ||
      loader.rfind("VipsForeignLoadMagick", 0) == 0 ||
      (loader.rfind("VipsForeignLoadPng", 0) == 0 && interlaced)) {
    return MAX_WHOLE_DECODE_PIXELS;
  }
  return MAX_IMAGE_PIXELS;
}

UnsupportedFileError image_too_large(const std::string& name, int width, int height,
                                     long long limit) {
  return UnsupportedFileError(name + ": the image is too large (" + std::to_string(width) +
                              " \u00d7 " + std::to_string(height) + " pixels; at most " +
                              std::to_string(limit / 1'000'000) + " megapixels are read)");
}

CheckedHeader open_checked_header(const OpenedFile& file, const std::string& path,
                                  VipsAccess access) {
  ensure_vips();
  const std::string source = file.proc_path();
  const VipsForeignLoadClass* load = allowed_loader_for(source, file.fd());
  if (!load) {
    vips_error_clear();
    throw ImageDecodeError("cannot identify image file '" + path + "'");
  }
  CheckedHeader out;
  out.loader = G_OBJECT_CLASS_NAME(load);
  // The chosen loader itself, never libvips' search again. Opening reads the
  // header only; no pixel is decoded before the check.
  VipsImage* header = nullptr;
  if (vips_call(VIPS_OBJECT_CLASS(load)->nickname, source.c_str(), &header, "access", access,
                "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0 ||
      !header) {
    fail_file("cannot decode image file", path, source);
  }
  out.image.reset(header);
  const int width = header->Xsize;
  const int height = header->Ysize;
  int interlaced = 0;
  if (vips_image_get_typeof(header, "interlaced") != 0) {
    vips_image_get_int(header, "interlaced", &interlaced);
  }
  const long long limit = pixel_limit(out.loader, interlaced != 0);
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > limit) {
    throw image_too_large(std::filesystem::path(path).filename().string(), width, height, limit);
  }
  return out;
}

std::string encode_jpeg(VipsImage* image, int quality, const ExtractGuard* guard) {
  void* buffer = nullptr;
  size_t length = 0;
  if (guard) {
    guard->check();
    vips_image_set_progress(image, TRUE);
    g_signal_connect(image, "eval", G_CALLBACK(on_eval), const_cast<ExtractGuard*>(guard));
  }
  const int rc = vips_jpegsave_buffer(image, &buffer, &length, "Q", std::clamp(quality, 1, 100),
                                      "strip", TRUE, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON,
                                      "interlace", FALSE, "optimize_coding", FALSE, nullptr);
  if (guard) {
    g_signal_handlers_disconnect_by_data(image, const_cast<ExtractGuard*>(guard));
  }
  if (rc != 0) {
    if (guard) {
      vips_error_clear();
      guard->check();
    }
    fail("cannot encode JPEG");
  }
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

std::string file_to_jpeg(const std::string& path, int max_px, int quality,
                         const ExtractGuard* guard) {
  // Checked once here; the decoders read the same open file.
  OpenedFile file(path);
  // Most images are JPEGs: they go straight through libjpeg, without
  // starting libvips at all.
  if (looks_like_jpeg(file)) {
    if (auto payload = jpeg_file_to_payload(file, path, max_px, quality, guard)) {
      return std::move(*payload);
    }
  }
  CheckedHeader checked = open_checked_header(file, path, VIPS_ACCESS_SEQUENTIAL);
  const std::string source = file.proc_path();
  const std::string& loader = checked.loader;
  VipsPtr header_ptr = std::move(checked.image);
  const int width = header_ptr->Xsize;
  const int height = header_ptr->Ysize;
  if (guard) {
    guard->check();
  }
  VipsImage* raw = nullptr;
  std::pair<int, int> target = fit_size(width, height, max_px);
  if (loader == "VipsForeignLoadJpegFile") {
    int shrink = jpeg_shrink_factor(width, height, max_px);
    // libjpeg scales to ⌈W/s⌉ × ⌈H/s⌉, but libvips crops that to ⌊W/s⌋ × ⌊H/s⌋;
    // the final size is fitted from the full scaled size, so it does not
    // depend on that crop.
    target = fit_size((width + shrink - 1) / shrink, (height + shrink - 1) / shrink, max_px);
    if (vips_jpegload(source.c_str(), &raw, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL,
                      "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
      fail_file("cannot decode image file", path, source);
    }
  } else if (loader == "VipsForeignLoadWebpFile" && jpeg_shrink_factor(width, height, max_px) > 1) {
    // libwebp scales while decoding; only the final fit resamples.
    const int shrink = jpeg_shrink_factor(width, height, max_px);
    if (vips_webpload(source.c_str(), &raw, "scale", 1.0 / shrink, "access", VIPS_ACCESS_SEQUENTIAL,
                      "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
      fail_file("cannot decode image file", path, source);
    }
  } else {
    raw = header_ptr.release();
  }
  VipsPtr image = to_8bit(VipsPtr(raw), GreyBands::Expand);
  image = resize_exact(std::move(image), target.first, target.second, VIPS_KERNEL_CUBIC);
  return encode_jpeg(image.get(), quality, guard);
}

namespace {

VipsPtr wrap_rgb(const RgbImage& rgb) {
  ensure_vips();
  VipsImage* raw = vips_image_new_from_memory(rgb.pixels.data(), rgb.pixels.size(), rgb.width,
                                              rgb.height, 3, VIPS_FORMAT_UCHAR);
  if (!raw) {
    fail("cannot wrap image pixels");
  }
  VipsPtr image(raw);
  image->Type = VIPS_INTERPRETATION_sRGB;
  return image;
}

} // namespace

std::string rgb_to_jpeg(const RgbImage& rgb, int max_px, int quality, const ExtractGuard* guard) {
  VipsPtr image = fit(wrap_rgb(rgb), max_px);
  return encode_jpeg(image.get(), quality, guard);
}

std::string rgb_to_jpeg_sized(const RgbImage& rgb, int width, int height, int quality,
                              const ExtractGuard* guard) {
  VipsPtr image =
      resize_exact(wrap_rgb(rgb), std::max(1, width), std::max(1, height), VIPS_KERNEL_CUBIC);
  return encode_jpeg(image.get(), quality, guard);
}

namespace native {

bool available() {
  static const bool present = [] {
    ensure_vips();
    bool ok = vips_type_find("VipsOperation", "heifload") != 0;
    if (!ok) {
      util::logger("images")->debug("native image decoder unavailable: {}",
                                    "libvips has no heifload");
    }
    return ok;
  }();
  return present;
}

std::optional<RgbImage> decode(const std::string& path, int max_px) {
  if (!available()) {
    return std::nullopt;
  }
  try {
    OpenedFile file(path);
    VipsImage* raw = nullptr;
    if (vips_heifload(file.proc_path().c_str(), &raw, nullptr) != 0) {
      fail("heifload");
    }
    VipsPtr image(raw);
    // libheif has no reduced-scale decode: the whole image is held at once.
    if (static_cast<long long>(image->Xsize) * image->Ysize > MAX_HEIF_PIXELS) {
      throw ImageDecodeError("image too large to decode");
    }
    if (image->Bands == 4 || image->Bands == 2) {
      // Premultiplied like a drawn bitmap: fully transparent areas come out black.
      VipsImage* out = nullptr;
      if (vips_premultiply(image.get(), &out, nullptr) != 0) {
        fail("premultiply");
      }
      image.reset(out);
    }
    image = to_8bit(std::move(image), GreyBands::Expand);
    if (max_px > 0) {
      image = fit(std::move(image), max_px);
    }
    RgbImage rgb;
    rgb.width = image->Xsize;
    rgb.height = image->Ysize;
    if (rgb.width <= 0 || rgb.height <= 0) {
      return std::nullopt;
    }
    size_t size = 0;
    void* memory = vips_image_write_to_memory(image.get(), &size);
    if (!memory) {
      fail("write to memory");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    rgb.pixels.assign(bytes, bytes + size);
    g_free(memory);
    return rgb;
  } catch (const std::exception& e) {
    util::logger("images")->debug("native decoder could not decode {}: {}", path, e.what());
    return std::nullopt;
  }
}

} // namespace native

} // namespace quillet::extract
