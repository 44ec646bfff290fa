#include "core/extract/jpeg_payload.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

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
  int width = 0; // as declared in the frame header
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
Outcome run(Codecs& c, int max_px, int quality, const ExtractGuard* guard) {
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
  if (guard && guard->expired()) {
    return Outcome::Stopped;
  }
  const int shrink = jpeg_shrink_factor(c.width, c.height, max_px);
  c.in.scale_num = 1;
  c.in.scale_denom = static_cast<unsigned>(shrink);
  c.in.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c.in);
  const int in_w = static_cast<int>(c.in.output_width);
  const int in_h = static_cast<int>(c.in.output_height);
  // libjpeg's scaled size is ⌈W/s⌉ × ⌈H/s⌉, the size the payload is fitted from.
  const auto [out_w, out_h] =
      fit_size((c.width + shrink - 1) / shrink, (c.height + shrink - 1) / shrink, max_px);
  c.resampler = std::make_unique<RowResampler>(in_w, in_h, out_w, out_h, 3, ResampleKernel::Cubic);

  jpeg_create_compress(&c.out);
  c.out_made = true;
  c.destination.pub.init_destination = destination_init;
  c.destination.pub.empty_output_buffer = destination_grow;
  c.destination.pub.term_destination = destination_term;
  c.out.dest = &c.destination.pub;
  c.out.image_width = static_cast<JDIMENSION>(out_w);
  c.out.image_height = static_cast<JDIMENSION>(out_h);
  c.out.input_components = 3;
  c.out.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c.out);
  // The defaults are a baseline JFIF with 2×2 luma sampling, i.e. 4:2:0.
  jpeg_set_quality(&c.out, std::clamp(quality, 1, 100), TRUE);
  c.out.optimize_coding = FALSE;
  jpeg_start_compress(&c.out, TRUE);

  while (static_cast<int>(c.in.output_scanline) < in_h) {
    if (guard && (c.in.output_scanline & 31) == 0 && guard->expired()) {
      return Outcome::Stopped;
    }
    JSAMPROW row = c.resampler->next_input_row();
    jpeg_read_scanlines(&c.in, &row, 1);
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

} // namespace

bool looks_like_jpeg(const OpenedFile& file) {
  unsigned char magic[2] = {0, 0};
  return ::pread(file.fd(), magic, 2, 0) == 2 && magic[0] == 0xFF && magic[1] == 0xD8;
}

std::optional<std::string> jpeg_file_to_payload(const OpenedFile& file, const std::string& path,
                                                int max_px, int quality,
                                                const ExtractGuard* guard) {
  auto codecs = std::make_unique<Codecs>();
  codecs->source.fd = file.fd();
  switch (run(*codecs, max_px, quality, guard)) {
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

} // namespace quillet::extract
