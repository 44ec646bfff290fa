#pragma once
// Small real files made by the tests themselves.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillet::test_support {

// An RGB JPEG of w × h whose left half is red and right half blue; with
// `orientation` (1–8) an EXIF orientation tag is written.
void make_jpeg(const std::filesystem::path& path, int w, int h, int orientation = 1);
// A PNG of w × h; with alpha, a fourth band (fully transparent on the left).
void make_png(const std::filesystem::path& path, int w, int h, bool alpha);
// A HEIC of w × h (left half red, right half blue) stored with an irot
// transform for `orientation`; false when no HEVC encoder is available.
bool make_heic(const std::filesystem::path& path, int w, int h, int orientation);
// A one-page PDF (US Letter) showing `text` in lines of at most 80 characters.
void make_pdf(const std::filesystem::path& path, const std::string& text, int pages = 1);
// A ZIP archive with these members (name → content), deflated.
void make_zip(const std::filesystem::path& path,
              const std::vector<std::pair<std::string, std::string>>& members);

// Office parts.
std::string docx_document(const std::vector<std::string>& paragraphs);
std::string pptx_slide(const std::vector<std::string>& paragraphs);

// Reads a JPEG held as base64 and returns (width, height, bands).
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool progressive = false;
  bool has_exif = false;
  int luma_sampling = 0;             // the first component's factors: 0x22 for 4:2:0
  std::string quant_tables;          // every DQT segment, as stored
  std::vector<unsigned char> pixels; // RGB
};
DecodedJpeg decode_base64_jpeg(const std::string& base64);

} // namespace quillet::test_support
