#pragma once
// Small files that declare far more than they hold, for the tests of what a
// decoder may be made to do: images whose headers promise huge sizes, and
// content of formats Quillet never decodes, under an image's name.

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillet::test_support {

// A PNG that declares w × h pixels of 8-bit RGB and carries (almost) no
// data: only the header decides whether it is decoded at all.
std::string png_declaring(std::uint32_t w, std::uint32_t h, bool interlaced);

// A real, valid PNG of w × h black 8-bit RGB pixels, written without ever
// holding them: deflated zeros compress a thousandfold, so a huge image is a
// small file.
void write_black_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                     bool interlaced);

// A gzip stream of `zeros` zero bytes, written without ever holding them:
// about a thousandth of that on disk.
void write_gzipped_zeros(const std::filesystem::path& path, std::uint64_t zeros);

// A one-page PDF without content whose page is w × h points.
std::string pdf_with_page(int w, int h);

// The 64-byte header of libvips' own raw format declaring w × h pixels of
// 8-bit RGB, with no pixels after it.
std::string vips_header_declaring(std::uint32_t w, std::uint32_t h);

// A tiny SVG drawing declaring a w × h canvas.
std::string svg_declaring(int w, int h);

// The declarations of a billion laughs: ten entities of ten references each
// over ten characters, l10 expanding to 10^11 bytes of text in a few hundred.
std::string laughing_entities();

} // namespace quillet::test_support
