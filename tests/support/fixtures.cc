/*
 * Makes small JPEG, PNG, HEIC, PDF and ZIP files for tests, and decodes a base64 JPEG so that a
 * test can check its pixels and segments. JPEG and PNG start from one shared picture saved through
 * libvips, while HEIC paints the same pattern into a libheif plane. The halves differ in colour,
 * so pixels show whether a picture was turned or mirrored sideways. docx_document and pptx_slide
 * only return XML, which a caller can pass to make_zip as a member's content.
 */
#include "support/fixtures.h"

#include <cstring>
#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>
#include <libheif/heif.h>
#include <openssl/evp.h>
#include <vips/vips.h>
#include <zip.h>

#include "core/extract/image_codec.h"

namespace quillet::test_support {

namespace {

// The caller owns the returned image and must unref it. An odd width gives the extra column to the
// right: for w = 5, columns 0 and 1 are red and 2 to 4 blue.
VipsImage* two_colour_rgb(int w, int h) {
  extract::ensure_vips();
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      bool left = x < w / 2;
      p[0] = left ? 220 : 20;
      p[1] = 20;
      p[2] = left ? 20 : 220;
    }
  }
  // The copying variant is needed because pixels is freed on return.
  VipsImage* img =
      vips_image_new_from_memory_copy(pixels.data(), pixels.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  img->Type = VIPS_INTERPRETATION_sRGB;
  return img;
}

// Turns a libvips return code into an exception. The error buffer is shared and accumulates, so it
// is cleared to keep this text out of a later failure's message.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::string message = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error(std::string(what) + ": " + message);
  }
}

} // namespace

void make_jpeg(const std::filesystem::path& path, int w, int h, int orientation) {
  std::filesystem::create_directories(path.parent_path());
  VipsImage* img = two_colour_rgb(w, h);
  if (orientation != 1) {
    vips_image_set_int(img, "orientation", orientation);
  }
  // strip drops metadata on saving, so it is on only for the default orientation 1; otherwise the
  // tag set above would be lost.
  check(vips_jpegsave(img, path.c_str(), "Q", 85, "strip", orientation == 1, nullptr), "jpegsave");
  g_object_unref(img);
}

void make_png(const std::filesystem::path& path, int w, int h, bool alpha) {
  std::filesystem::create_directories(path.parent_path());
  VipsImage* img = two_colour_rgb(w, h);
  if (alpha) {
    std::vector<unsigned char> a(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        a[static_cast<std::size_t>(y) * w + x] = x < w / 2 ? 0 : 255;
      }
    }
    VipsImage* band =
        vips_image_new_from_memory_copy(a.data(), a.size(), w, h, 1, VIPS_FORMAT_UCHAR);
    VipsImage* joined = nullptr;
    check(vips_bandjoin2(img, band, &joined, nullptr), "bandjoin");
    // The joined image holds its own references to both inputs, so these can be dropped before img
    // takes its place.
    g_object_unref(img);
    g_object_unref(band);
    img = joined;
  }
  check(vips_pngsave(img, path.c_str(), "compression", 1, nullptr), "pngsave");
  g_object_unref(img);
}

// The parent directory must already exist, as it is not created here. A failed encode or write
// also returns false.
bool make_heic(const std::filesystem::path& path, int w, int h, int orientation) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) {
    return false;
  }
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 80);
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows are stepped by stride, not w * 3, because libheif may pad them.
      uint8_t* p = plane + y * stride + x * 3;
      bool left = x < w / 2;
      p[0] = left ? 220 : 20;
      p[1] = 20;
      p[2] = left ? 20 : 220;
    }
  }
  heif_encoding_options* options = heif_encoding_options_alloc();
  // heif_orientation uses the EXIF numbers 1 to 8, so the cast keeps the meaning.
  options->image_orientation = static_cast<heif_orientation>(orientation);
  heif_error err = heif_context_encode_image(ctx, image, encoder, options, nullptr);
  heif_encoding_options_free(options);
  if (err.code == heif_error_Ok) {
    err = heif_context_write_to_file(ctx, path.c_str());
  }
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  return err.code == heif_error_Ok;
}

void make_pdf(const std::filesystem::path& path, const std::string& text, int pages) {
  std::filesystem::create_directories(path.parent_path());
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  // Each page repeats the whole text, and an empty text still gives a page with the rectangle.
  for (int page = 0; page < pages; ++page) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = 40;
    // The cut counts bytes: 200 bytes make lines of 80, 80 and 40 at y = 40, 52 and 64.
    for (std::size_t at = 0; at < text.size(); at += 80) {
      cairo_move_to(cr, 30, y);
      cairo_show_text(cr, text.substr(at, 80).c_str());
      y += 12;
    }
    // Something to render besides the text.
    cairo_rectangle(cr, 100, 400, 200, 150);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing the surface writes out the rest of the PDF, so the file is complete on return.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

void make_zip(const std::filesystem::path& path,
              const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  // ZIP_TRUNCATE discards an archive already at this path, so no old members remain.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    throw std::runtime_error("zip_open failed");
  }
  for (const auto& [name, content] : members) {
    // libzip reads the data only in zip_close, so it gets a heap copy, which the final argument 1
    // tells it to free. An empty member still asks for one byte, since malloc(0) may return null.
    void* copy = std::malloc(content.size() ? content.size() : 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  if (zip_close(archive) != 0) {
    throw std::runtime_error("zip_close failed");
  }
}

// Paragraphs go in unescaped, so the caller must pass text that is already valid inside XML; the
// same holds for pptx_slide.
std::string docx_document(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) {
    body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  }
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         "<w:body>" +
         body + "</w:body></w:document>";
}

std::string pptx_slide(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) {
    body += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
         R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)"
         "<p:cSld><p:spTree><p:sp><p:txBody>" +
         body + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

DecodedJpeg decode_base64_jpeg(const std::string& base64) {
  std::string bytes(base64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  if (n < 0) {
    throw std::runtime_error("bad base64");
  }
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QUI=" returns 3, and taking off one "="
  // leaves the 2 bytes "AB".
  std::size_t pad = 0;
  while (pad < 2 && pad < base64.size() && base64[base64.size() - 1 - pad] == '=') {
    ++pad;
  }
  bytes.resize(static_cast<std::size_t>(n) - pad);
  DecodedJpeg out;
  // Progressive JPEGs carry an SOF2 marker; EXIF sits in an APP1 segment.
  out.progressive = bytes.find("\xFF\xC2", 0) != std::string::npos;
  out.has_exif = bytes.find("Exif") != std::string::npos;
  // Walk the marker segments up to the scan.
  for (std::size_t at = 2;
       at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF;) {
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    // The length is big-endian and counts its own two bytes but not the marker's: 00 43 is 67, so
    // the next segment starts 69 bytes on.
    const std::size_t length = (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                               static_cast<unsigned char>(bytes[at + 3]);
    if (marker == 0xDB) {
      out.quant_tables += bytes.substr(at, length + 2);
    } else if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && at + 12 < bytes.size()) {
      // Ten bytes of marker, length, precision, height, width and component count come first, then
      // the component's id, then its sampling factors at offset 11.
      out.luma_sampling = static_cast<unsigned char>(bytes[at + 11]);
    } else if (marker == 0xDA) {
      // Compressed data follows the scan header and isn't laid out in segments, so the walk must
      // end here.
      break;
    }
    at += length + 2;
  }
  extract::ensure_vips();
  // libvips reads from bytes without copying and decodes on demand, so bytes must stay unchanged
  // until the image is released.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    throw std::runtime_error("not a JPEG");
  }
  out.width = img->Xsize;
  out.height = img->Ysize;
  out.bands = img->Bands;
  size_t size = 0;
  void* mem = vips_image_write_to_memory(img, &size);
  out.pixels.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
  g_free(mem);
  g_object_unref(img);
  return out;
}

} // namespace quillet::test_support
