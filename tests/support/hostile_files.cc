/*
 * Assembles test inputs byte by byte, without an image library, so that the size an input declares
 * and the data it carries can be chosen apart from each other. The PNG builders share one route:
 * each chunk is framed with its length and checksum, the header chunk states the dimensions, and
 * the image data is either an empty zlib stream or deflated zeros of the exact scanline length.
 * The gzip writer uses the same deflater with a different wrapper. The PDF, vips, SVG and entity
 * builders stand apart from that route and return plain strings.
 */
#include "support/hostile_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace quillet::test_support {

namespace {

std::uint32_t crc32_of(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Each cast keeps the low eight bits, so 0x01020304 becomes the bytes 01 02 03 04. Both the PNG
// and the vips headers need this order.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data but not the length.
// The type must be exactly four characters, or a reader loses its place.
std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
}

const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

std::string rgb_ihdr(std::uint32_t w, std::uint32_t h, bool interlaced) {
  // The five bytes after the size are bit depth 8, colour type 2 (RGB), compression 0, filter
  // method 0, and interlacing as 0 or 1.
  return png_chunk("IHDR",
                   be32(w) + be32(h) + std::string{8, 2, 0, 0, static_cast<char>(interlaced)});
}

// The length of the filtered scanlines of an 8-bit RGB image: every row of
// every Adam7 pass (or of the whole image) is a filter byte and its pixels.
std::uint64_t scanline_bytes(std::uint64_t w, std::uint64_t h, bool interlaced) {
  if (!interlaced) {
    return h * (1 + 3 * w);
  }
  struct Pass {
    int x0, dx, y0, dy;
  };
  // An image of 1 × 1 has a pixel in the first pass alone, so its total is 1 * (1 + 3) = 4 bytes.
  const Pass passes[] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                         {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto& p : passes) {
    // Rounds up the number of columns the pass touches: for w = 10 in the second pass, (10 - 4 +
    // 7) / 8 = 1, column 4. The comparison comes first because the unsigned subtraction would wrap
    // for an image narrower than x0.
    const std::uint64_t pw =
        w > static_cast<std::uint64_t>(p.x0) ? (w - p.x0 + p.dx - 1) / p.dx : 0;
    const std::uint64_t ph =
        h > static_cast<std::uint64_t>(p.y0) ? (h - p.y0 + p.dy - 1) / p.dy : 0;
    // A pass without columns has no filter bytes either, so its rows must not be counted. A pass
    // without rows adds zero by itself.
    if (pw > 0) {
      total += ph * (1 + 3 * pw);
    }
  }
  return total;
}

} // namespace

std::string png_declaring(std::uint32_t w, std::uint32_t h, bool interlaced) {
  // A complete zlib stream of no data: header, one final empty block and the checksum 1. It
  // inflates without error but yields no scanlines.
  const std::string empty_zlib = {'\x78', '\x9c', '\x03', '\x00', '\x00', '\x00', '\x00', '\x01'};
  return PNG_SIGNATURE + rgb_ihdr(w, h, interlaced) + png_chunk("IDAT", empty_zlib) +
         png_chunk("IEND", "");
}

namespace {

// `count` zero bytes deflated, as a zlib stream or with a gzip wrapper.
std::string deflated_zeros(std::uint64_t count, bool gzip) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit failed");
  }
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> out(1 << 16);
  std::string deflated;
  std::uint64_t left = count;
  int rc = Z_OK;
  do {
    // Input goes in slices of at most 1 MiB from the same zero buffer, so memory does not grow
    // with count. A count of 0 goes straight to Z_FINISH with no input.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means deflate may have more to give, so it is called again with fresh
    // space before the input is refilled.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      deflated.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return deflated;
}

} // namespace

void write_black_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                     bool interlaced) {
  // Filter type 0 and black pixels are both zero bytes: the scanlines are
  // nothing but zeros.
  const std::string idat = deflated_zeros(scanline_bytes(w, h, interlaced), false);
  std::ofstream file(path, std::ios::binary);
  file << PNG_SIGNATURE << rgb_ihdr(w, h, interlaced) << png_chunk("IDAT", idat)
       << png_chunk("IEND", "");
}

void write_gzipped_zeros(const std::filesystem::path& path, std::uint64_t zeros) {
  std::ofstream(path, std::ios::binary) << deflated_zeros(zeros, true);
}

std::string pdf_with_page(int w, int h) {
  // An object's number is its position plus one, and the references between the objects (2 0 R, 3
  // 0 R, 4 0 R) rely on this order.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
          "] /Contents 4 0 R >>",
      "<< /Length 0 >>\nstream\n\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, as the table must point at its "N 0 obj" line. The
    // first is 9, the length of the version line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, which the space before the newline completes; readers
    // seek in the table by that size.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string vips_header_declaring(std::uint32_t w, std::uint32_t h) {
  // Big-endian magic, then width, height, bands, (unused) bits, band format
  // (0: 8-bit unsigned), coding (none), interpretation (22: sRGB), the two
  // resolutions as floats (1.0), length, compression, level, offsets and
  // the padding to 64 bytes.
  std::string header("\x08\xf2\xa6\xb6", 4);
  header += be32(w) + be32(h) + be32(3) + be32(0) + be32(0) + be32(0) + be32(22);
  // The explicit length is needed because the literal holds zero bytes and would otherwise end at
  // the first.
  header += std::string("\x3f\x80\x00\x00\x3f\x80\x00\x00", 8);
  header += be32(0) + std::string(4, '\0') + be32(0) + be32(0) + std::string(8, '\0');
  return header;
}

std::string svg_declaring(int w, int h) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
         std::to_string(h) + "\"><rect width=\"10\" height=\"10\"/></svg>";
}

std::string laughing_entities() {
  std::string entities = R"(<!ENTITY l0 "ha-ha-ha! ">)";
  // Every level refers ten times to the one below, so l2 stands for 100 copies of l0 while the
  // text grows by only one short declaration. The caller has to put the result inside a DOCTYPE.
  for (int level = 1; level <= 10; ++level) {
    std::string refs;
    for (int i = 0; i < 10; ++i) {
      refs += "&l" + std::to_string(level - 1) + ";";
    }
    entities += "<!ENTITY l" + std::to_string(level) + " \"" + refs + "\">";
  }
  return entities;
}

} // namespace quillet::test_support
