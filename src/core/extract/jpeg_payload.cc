#include "core/extract/jpeg_payload.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>

#include "core/extract/extract_guard.h"
#include "core/extract/image_codec.h"
#include "core/extract/payload.h"
#include "core/extract/row_resampler.h"

namespace quillet::extract {

namespace {

// libjpeg reports errors by calling back; the callback jumps out to the one
// function that drives both codecs. Only libjpeg's own frames and the small
// callbacks below (no objects with destructors) lie between the two.
struct ErrorTrap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  std::longjmp(trap->jump, 1);
}

// A file that ends early is refused, as the general decoder does; other
// warnings (stray bytes between markers) are let through like it.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    on_error(cinfo);
  }
}

// Reads the open file through one reused buffer: no mapping of the whole
// file, whose pages would each cost a fault.
struct FileSource {
  jpeg_source_mgr pub;
  int fd = -1;
  off_t offset = 0;
  JOCTET buffer[64 * 1024];
};

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  ssize_t n = 0;
  do {
    n = ::pread(src->fd, src->buffer, sizeof src->buffer, src->offset);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  } else {
    src->offset += n;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  if (count <= 0) {
    return;
  }
  const auto bytes = static_cast<std::size_t>(count);
  if (bytes <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += bytes;
    src->pub.bytes_in_buffer -= bytes;
    return;
  }
  src->offset += static_cast<off_t>(bytes - src->pub.bytes_in_buffer);
  src->pub.bytes_in_buffer = 0;
}

// Collects the encoded JPEG in a string that doubles as it fills.
struct StringDestination {
  jpeg_destination_mgr pub;
  std::string bytes;
};

void destination_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  dest->bytes.resize(64 * 1024);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->bytes.data());
  dest->pub.free_in_buffer = dest->bytes.size();
}

boolean destination_grow(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  const std::size_t used = dest->bytes.size();
  dest->bytes.resize(used * 2);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->bytes.data() + used);
  dest->pub.free_in_buffer = dest->bytes.size() - used;
  return TRUE;
}

void destination_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  dest->bytes.resize(dest->bytes.size() - dest->pub.free_in_buffer);
}

enum class Outcome { Done, General, TooLarge, Stopped, Failed };

// What one run makes of the decoded rows.
struct Target {
  int box = 0; // the bound the DCT scale is chosen for
  int quality = 0;
  ResampleKernel kernel = ResampleKernel::Cubic;
  bool square = false;       // the centred square as box × box; else fitted inside box
  bool keep_grey = false;    // a grey JPEG stays one band; else everything becomes RGB
  bool upright_only = false; // a file to be turned by its EXIF orientation is the general decoder's
};

// The EXIF orientation among the saved APP1 markers; 1 when there is none or
// it cannot be read.
int exif_orientation(const jpeg_decompress_struct& in) {
  for (jpeg_saved_marker_ptr m = in.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 + 8 ||
        std::memcmp(m->data, "Exif\0\0", 6) != 0) {
      continue;
    }
    const JOCTET* tiff = m->data + 6;
    const std::size_t n = m->data_length - 6;
    bool little = false;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
      little = true;
    } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
      continue;
    }
    auto u16 = [&](std::size_t at) -> unsigned {
      return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::size_t {
      return little ? u16(at) | (std::size_t{u16(at + 2)} << 16)
                    : (std::size_t{u16(at)} << 16) | u16(at + 2);
    };
    const std::size_t ifd = u32(4);
    if (u16(2) != 42 || ifd > n || n - ifd < 2) {
      continue;
    }
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
      const std::size_t e = ifd + 2 + std::size_t{12} * i;
      if (e + 12 > n) {
        break;
      }
      if (u16(e) == 0x0112 && u16(e + 2) == 3) { // Orientation, a SHORT held in place
        return static_cast<int>(u16(e + 8));
      }
    }
  }
  return 1;
}

// Both codecs of one payload and everything they write to; destroying it
// releases whatever libjpeg still holds, whichever way the run ended.
struct Codecs {
  ErrorTrap trap;
  jpeg_decompress_struct in;
  jpeg_compress_struct out;
  bool in_made = false;
  bool out_made = false;
  FileSource source;
  StringDestination destination;
  std::unique_ptr<RowResampler> resampler;
  std::vector<JSAMPLE> scratch; // one decoded row, when only part of it is kept
  int width = 0;                // as declared in the frame header
  int height = 0;

  ~Codecs() {
    if (out_made) {
      jpeg_destroy_compress(&out);
    }
    if (in_made) {
      jpeg_destroy_decompress(&in);
    }
  }
};

// Drives the decoder, the resampler and the encoder row by row. Every libjpeg
// call is made from this frame, where a failure lands.
Outcome run(Codecs& c, const Target& target, const ExtractGuard* guard) {
  c.in.err = jpeg_std_error(&c.trap.pub);
  c.out.err = &c.trap.pub;
  c.trap.pub.error_exit = on_error;
  c.trap.pub.emit_message = on_message;
  c.trap.message[0] = '\0';
  if (setjmp(c.trap.jump) != 0) {
    return Outcome::Failed;
  }
  jpeg_create_decompress(&c.in);
  c.in_made = true;
  c.source.pub.init_source = source_init;
  c.source.pub.fill_input_buffer = source_fill;
  c.source.pub.skip_input_data = source_skip;
  c.source.pub.resync_to_restart = jpeg_resync_to_restart;
  c.source.pub.term_source = source_term;
  c.source.pub.next_input_byte = nullptr;
  c.source.pub.bytes_in_buffer = 0;
  c.in.src = &c.source.pub;
  if (target.upright_only) {
    jpeg_save_markers(&c.in, JPEG_APP0 + 1, 0xFFFF);
  }
  jpeg_read_header(&c.in, TRUE);
  c.width = static_cast<int>(c.in.image_width);
  c.height = static_cast<int>(c.in.image_height);
  if (c.width <= 0 || c.height <= 0 ||
      static_cast<long long>(c.width) * c.height > pixel_limit("VipsForeignLoadJpegFile", false)) {
    return Outcome::TooLarge;
  }
  if (c.in.jpeg_color_space == JCS_CMYK || c.in.jpeg_color_space == JCS_YCCK ||
      (c.in.num_components != 1 && c.in.num_components != 3)) {
    return Outcome::General;
  }
  if (target.upright_only) {
    const int orientation = exif_orientation(c.in);
    if (orientation >= 2 && orientation <= 8) {
      return Outcome::General;
    }
  }
  if (guard && guard->expired()) {
    return Outcome::Stopped;
  }
  const bool grey = target.keep_grey && c.in.num_components == 1;
  const int channels = grey ? 1 : 3;
  const int shrink = jpeg_shrink_factor(c.width, c.height, target.box);
  c.in.scale_num = 1;
  c.in.scale_denom = static_cast<unsigned>(shrink);
  c.in.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&c.in);
  // libjpeg's scaled size is ⌈W/s⌉ × ⌈H/s⌉, the size a payload is fitted from.
  const int in_w = static_cast<int>(c.in.output_width);
  const int in_h = static_cast<int>(c.in.output_height);
  int crop_x = 0;
  int crop_y = 0;
  int crop_w = in_w;
  int crop_h = in_h;
  int out_w = 0;
  int out_h = 0;
  if (target.square) {
    const int side = std::min(in_w, in_h);
    if (side < target.box) {
      return Outcome::General; // enlarging is the general resampler's
    }
    crop_x = (in_w - side) / 2;
    crop_y = (in_h - side) / 2;
    crop_w = crop_h = side;
    out_w = out_h = target.box;
  } else {
    std::tie(out_w, out_h) = fit_size(in_w, in_h, target.box);
  }
  c.resampler =
      std::make_unique<RowResampler>(crop_w, crop_h, out_w, out_h, channels, target.kernel);
  const bool cropped = crop_w != in_w;
  if (cropped) {
    c.scratch.resize(static_cast<std::size_t>(in_w) * channels);
  }
  jpeg_start_decompress(&c.in);

  jpeg_create_compress(&c.out);
  c.out_made = true;
  c.destination.pub.init_destination = destination_init;
  c.destination.pub.empty_output_buffer = destination_grow;
  c.destination.pub.term_destination = destination_term;
  c.out.dest = &c.destination.pub;
  c.out.image_width = static_cast<JDIMENSION>(out_w);
  c.out.image_height = static_cast<JDIMENSION>(out_h);
  c.out.input_components = channels;
  c.out.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c.out);
  // The defaults are a baseline JFIF with 2×2 luma sampling, i.e. 4:2:0.
  jpeg_set_quality(&c.out, std::clamp(target.quality, 1, 100), TRUE);
  c.out.optimize_coding = FALSE;
  jpeg_start_compress(&c.out, TRUE);

  // Rows above the kept part are decoded and dropped (the entropy decoding
  // cannot skip them anyway); rows below it are never decoded.
  const int end = crop_y + crop_h;
  while (static_cast<int>(c.in.output_scanline) < end) {
    if (guard && (c.in.output_scanline & 31) == 0 && guard->expired()) {
      return Outcome::Stopped;
    }
    const int y = static_cast<int>(c.in.output_scanline);
    // Rows above a portrait's square land in the ring's next row, which the
    // first kept row overwrites.
    JSAMPROW row = cropped ? c.scratch.data() : c.resampler->next_input_row();
    jpeg_read_scanlines(&c.in, &row, 1);
    if (y < crop_y) {
      continue;
    }
    if (cropped) {
      std::memcpy(c.resampler->next_input_row(), row + static_cast<std::size_t>(crop_x) * channels,
                  static_cast<std::size_t>(crop_w) * channels);
    }
    for (int ready = c.resampler->push(); ready > 0; --ready) {
      JSAMPROW done = const_cast<JSAMPROW>(c.resampler->take_output_row());
      jpeg_write_scanlines(&c.out, &done, 1);
    }
  }
  jpeg_finish_compress(&c.out);
  // The rest of the input (normally just the end marker) is not needed.
  jpeg_abort_decompress(&c.in);
  return Outcome::Done;
}

// One run over the open file; nullopt when the general decoder must do it.
std::optional<std::string> reduce(const OpenedFile& file, const std::string& path,
                                  const Target& target, const ExtractGuard* guard) {
  auto codecs = std::make_unique<Codecs>();
  codecs->source.fd = file.fd();
  switch (run(*codecs, target, guard)) {
  case Outcome::Done:
    return std::move(codecs->destination.bytes);
  case Outcome::General:
    return std::nullopt;
  case Outcome::TooLarge:
    throw image_too_large(std::filesystem::path(path).filename().string(), codecs->width,
                          codecs->height, pixel_limit("VipsForeignLoadJpegFile", false));
  case Outcome::Stopped:
    codecs.reset();
    guard->check();
    throw ImageDecodeError("cannot decode image file '" + path + "': stopped");
  case Outcome::Failed:
    break;
  }
  throw ImageDecodeError("cannot decode image file '" + path + "': " + codecs->trap.message);
}

} // namespace

bool looks_like_jpeg(const OpenedFile& file) {
  unsigned char magic[2] = {0, 0};
  return ::pread(file.fd(), magic, 2, 0) == 2 && magic[0] == 0xFF && magic[1] == 0xD8;
}

std::optional<std::string> jpeg_file_to_payload(const OpenedFile& file, const std::string& path,
                                                int max_px, int quality,
                                                const ExtractGuard* guard) {
  Target target;
  target.box = max_px;
  target.quality = quality;
  target.kernel = ResampleKernel::Cubic;
  return reduce(file, path, target, guard);
}

std::optional<std::string> jpeg_file_to_thumbnail(const OpenedFile& file, const std::string& path,
                                                  int box, int quality, bool square,
                                                  const ExtractGuard* guard) {
  Target target;
  target.box = box;
  target.quality = quality;
  target.kernel = ResampleKernel::Lanczos3;
  target.square = square;
  target.keep_grey = true;
  target.upright_only = true;
  return reduce(file, path, target, guard);
}

} // namespace quillet::extract
