// The JPEG payload made straight through libjpeg, and the streaming
// resampler under it: the same sizes, sampling and quality as the libvips
// pipeline, pixels close to its result, and every kind of JPEG handled.

#include "core/extract/jpeg_payload.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/extract/extract.h"
#include "core/extract/extract_guard.h"
#include "core/extract/image_codec.h"
#include "core/extract/row_resampler.h"
#include "core/util/base64.h"
#include "support/fixtures.h"
#include "support/temp_home.h"

namespace quillet::extract {
namespace {

using test_support::decode_base64_jpeg;

// Synthetic JPEGs are written under the test's HOME, sent through extract() and compared with a
// reference built with libvips: first size, sampling and quantisation tables, then the mean pixel
// difference. The expected size comes from jpeg_shrink_factor and fit_size, which the reference
// uses too, so all three must agree. Another test checks which files the direct JPEG path accepts.
// The remaining two need no JPEG: one checks the resampler's weight tables alone, the other pushes
// rows in and takes output rows as they become ready.
enum class Colours { Rgb, Grey, Cmyk };

// A w × h JPEG of four coloured quadrants over a diagonal ramp, stored as
// RGB (YCbCr), one-band grey or CMYK.
void make_test_jpeg(const std::string& path, int w, int h, Colours colours) {
  ensure_vips();
  const int bands = colours == Colours::Rgb ? 3 : (colours == Colours::Grey ? 1 : 4);
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * bands);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // x + y is at most w + h - 2, so ramp stays below 255. Dark samples then lie in 0..84 and
      // lit ones in 128..255, which keeps the quadrants distinct everywhere along the ramp.
      const int ramp = (x + y) * 255 / (w + h);
      const bool right = x >= w / 2;
      const bool bottom = y >= h / 2;
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * bands];
      for (int b = 0; b < bands; ++b) {
        // In RGB the quadrants are dark, magenta, cyan and yellow, so swapped channels or a
        // flipped image change the colours. Grey has band 0 only and shows just a left and a right
        // half; the fourth CMYK band is never lit.
        const bool lit = b == 0 ? right : (b == 1 ? bottom : (b == 2 ? right != bottom : false));
        p[b] = static_cast<unsigned char>(lit ? 255 - ramp / 2 : ramp / 3);
      }
    }
  }
  VipsImage* img =
      vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  ASSERT_NE(img, nullptr);
  // Raw memory says nothing about colour, so this tag tells the JPEG saver how to read the bands.
  img->Type = colours == Colours::Rgb    ? VIPS_INTERPRETATION_sRGB
              : colours == Colours::Grey ? VIPS_INTERPRETATION_B_W
                                         : VIPS_INTERPRETATION_CMYK;
  ASSERT_EQ(vips_jpegsave(img, path.c_str(), "Q", 92, "strip", TRUE, nullptr), 0)
      << vips_error_buffer();
  g_object_unref(img);
}

// The payload as the libvips pipeline makes it: shrink-on-load, to sRGB,
// then the general path's own cubic resize and JPEG encoder.
test_support::DecodedJpeg vips_reference(const std::string& path, int max_px, int w, int h,
                                         int quality) {
  const int s = jpeg_shrink_factor(w, h, max_px);
  // A reduced decode rounds its size up, hence the s - 1: with s = 4, 805 × 1003 becomes 202 ×
  // 251. fit_size then works from that decoded size, not from the original one.
  const auto [tw, th] = fit_size((w + s - 1) / s, (h + s - 1) / s, max_px);
  VipsImage* img = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_EQ(vips_jpegload(path.c_str(), &img, "shrink", s, nullptr), 0);
  VipsImage* rgb = nullptr;
  // Grey and CMYK become three bands here, which the RGB encoder below needs. The result holds its
  // own reference to its input, so img can be released at once.
  EXPECT_EQ(vips_colourspace(img, &rgb, VIPS_INTERPRETATION_sRGB, nullptr), 0);
  g_object_unref(img);
  RgbImage decoded;
  decoded.width = rgb->Xsize;
  decoded.height = rgb->Ysize;
  size_t size = 0;
  // The lazy libvips pipeline runs here. The buffer belongs to the caller and comes from GLib's
  // allocator, so it is copied and then released with g_free.
  void* memory = vips_image_write_to_memory(rgb, &size);
  g_object_unref(rgb);
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  decoded.pixels.assign(bytes, bytes + size);
  g_free(memory);
  // Encoding and decoding again gives the reference the same kind of JPEG loss as the payload, and
  // quantisation tables to compare.
  return decode_base64_jpeg(util::base64_encode(rgb_to_jpeg_sized(decoded, tw, th, quality)));
}

class JpegPayloadTest : public test_support::HomeTest {
protected:
  std::string at(const std::string& name) const { return (home() / name).string(); }
};

TEST_F(JpegPayloadTest, MatchesTheGeneralPipeline) {
  struct Case {
    const char* name;
    int w, h, max_px;
    Colours colours;
  };
  // The sizes aim at rounding: half of 1535 rounds up to 768, one above the bound of 767, so a
  // shrink by two alone would not fit.
  const Case cases[] = {
      {"camera photo", 4000, 3000, 768, Colours::Rgb},
      {"odd sizes", 4001, 3001, 768, Colours::Rgb},
      {"portrait, shrink 4", 805, 1003, 100, Colours::Rgb},
      {"just above the bound", 1535, 1151, 767, Colours::Rgb},
      {"shrink 8", 6400, 4801, 768, Colours::Rgb},
      {"fits already", 301, 17, 768, Colours::Rgb},
      {"one pixel", 1, 1, 768, Colours::Rgb},
      {"thin strip", 9, 4000, 100, Colours::Rgb},
      {"grey", 2001, 1501, 768, Colours::Grey},
      {"grey, no resize", 77, 55, 768, Colours::Grey},
      {"CMYK", 1601, 1201, 768, Colours::Cmyk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at("photo.jpg");
    make_test_jpeg(path, c.w, c.h, c.colours);
    const int s = jpeg_shrink_factor(c.w, c.h, c.max_px);
    const auto expected = fit_size((c.w + s - 1) / s, (c.h + s - 1) / s, c.max_px);
    const auto got = decode_base64_jpeg(extract(path, c.max_px, 85).data);
    ASSERT_EQ(std::make_pair(got.width, got.height), expected);
    EXPECT_EQ(got.bands, 3);
    EXPECT_FALSE(got.progressive);
    EXPECT_FALSE(got.has_exif);
    const auto reference = vips_reference(path, c.max_px, c.w, c.h, 85);
    // The pixel loop indexes both images with one counter, so both sizes must be settled first.
    ASSERT_EQ(std::make_pair(reference.width, reference.height), expected);
    // A 4:2:0 block covers 16 × 16 luma pixels, so smaller results, such as the one pixel and the
    // thin strip, are left out. In 0x22 each hex digit is a sampling factor of two, horizontal and
    // vertical.
    if (expected.first >= 16 && expected.second >= 16) {
      EXPECT_EQ(got.luma_sampling, 0x22) << "4:2:0";
    }
    EXPECT_EQ(got.quant_tables, reference.quant_tables) << "the same quality";
    // Both are cubic reductions of the same decode, so they differ by little
    // more than JPEG noise: a swapped channel, a flipped row or a shifted
    // window would cost tens of levels.
    double total = 0;
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
      total += std::abs(int(got.pixels[i]) - int(reference.pixels[i]));
    }
    EXPECT_LT(total / static_cast<double>(got.pixels.size()), 3.0);
  }
}

TEST_F(JpegPayloadTest, OnlyJpegsTakeThisRoad) {
  make_test_jpeg(at("rgb.jpg"), 64, 48, Colours::Rgb);
  make_test_jpeg(at("cmyk.jpg"), 64, 48, Colours::Cmyk);
  test_support::make_png(at("image.png"), 64, 48, false);
  struct Case {
    const char* file;
    bool jpeg;
    bool direct; // made here rather than by the general decoder
  };
  // A CMYK file is recognised as a JPEG yet yields no payload here, which leaves it to the general
  // decoder.
  const Case cases[] = {
      {"rgb.jpg", true, true}, {"cmyk.jpg", true, false}, {"image.png", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Detection and decoding share one open file, so the first must leave it usable for the
    // second.
    OpenedFile file(at(c.file));
    EXPECT_EQ(looks_like_jpeg(file), c.jpeg);
    if (c.jpeg) {
      EXPECT_EQ(jpeg_file_to_payload(file, at(c.file), 768, 90, nullptr).has_value(), c.direct);
    }
  }
}

TEST(ResampleAxis, WeightsAddUpToOne) {
  for (auto kernel : {ResampleKernel::Cubic, ResampleKernel::Lanczos3}) {
    for (auto [in, out] : {std::pair{2000, 768},
                           {1500, 576},
                           {7, 3},
                           {5, 5},
                           {375, 96},
                           {1, 1},
                           {4000, 1},
                           {100, 1}}) {
      SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
      const ResampleAxis axis = resample_axis(in, out, kernel);
      for (int i = 0; i < out; ++i) {
        ASSERT_GE(axis.first[i], 0);
        ASSERT_GE(axis.count[i], 1);
        ASSERT_LE(axis.first[i] + axis.count[i], in);
        // Each output sample owns a row of stride entries in taps, of which only the first
        // count[i] are in use.
        const auto* w = &axis.taps[static_cast<std::size_t>(i) * axis.stride];
        // Weights are integers with 14 fraction bits, so 1.0 is 16384. Any other sum would scale
        // the brightness of that output sample.
        EXPECT_EQ(std::accumulate(w, w + axis.count[i], 0), 1 << 14);
      }
      if (in == out) {
        // At equal size each sample has a single tap holding the full weight, so the axis is a
        // plain copy.
        EXPECT_EQ(*std::max_element(axis.count.begin(), axis.count.end()), 1);
      }
    }
  }
}

TEST(RowResampler, StreamsARampIntoARamp) {
  // A ramp along x and another along y: a filter that reproduces straight
  // lines must put every output pixel at its centre's input value, so an
  // off-by-one window, a misplaced centre or a stale ring row shows.
  struct Case {
    int in_w, in_h, out_w, out_h;
  };
  // Some cases keep one axis unchanged, so a fault in the horizontal or the vertical pass shows up
  // alone.
  const Case cases[] = {{2000, 1500, 768, 576}, {250, 250, 96, 96},  {250, 250, 250, 250},
                        {180, 240, 7, 240},     {240, 1000, 240, 9}, {255, 3, 100, 1}};
  for (const auto& c : cases) {
    for (auto kernel : {ResampleKernel::Cubic, ResampleKernel::Lanczos3}) {
      SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + " -> " +
                   std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
      RowResampler resampler(c.in_w, c.in_h, c.out_w, c.out_h, 3, kernel);
      const double sx = static_cast<double>(c.in_w) / c.out_w;
      const double sy = static_cast<double>(c.in_h) / c.out_h;
      const auto value = [](int i, int n) { return i * 255.0 / std::max(1, n - 1); };
      int y = 0;
      for (int r = 0; r < c.in_h; ++r) {
        std::uint8_t* row = resampler.next_input_row();
        for (int x = 0; x < c.in_w; ++x) {
          row[x * 3] = static_cast<std::uint8_t>(std::lround(value(x, c.in_w)));
          row[x * 3 + 1] = static_cast<std::uint8_t>(std::lround(value(r, c.in_h)));
          row[x * 3 + 2] = 77;
        }
        // One push may complete no output row or several. All of them are taken before the next
        // input row is written, and y counts on across pushes.
        for (int ready = resampler.push(); ready > 0; --ready, ++y) {
          const std::uint8_t* out = resampler.take_output_row();
          // Pixel centres sit at half positions: for 1500 -> 576, sy is about 2.604 and output row
          // 0 is centred on input row 0.80.
          const double cy = std::clamp((y + 0.5) * sy - 0.5, 0.0, c.in_h - 1.0);
          for (int x = 0; x < c.out_w; ++x) {
            const double cx = std::clamp((x + 0.5) * sx - 0.5, 0.0, c.in_w - 1.0);
            // Away from the edges, where the window is cut and renormalised.
            const bool inner_x = cx >= 3 * sx && cx <= c.in_w - 1 - 3 * sx;
            // Lanczos3 reaches three output steps to each side, the wider of the two kernels. For
            // 180 -> 7 this leaves only the middle column, centred at 89.5, to be checked.
            const bool inner_y = cy >= 3 * sy && cy <= c.in_h - 1 - 3 * sy;
            if (inner_x || c.in_w == c.out_w) {
              // The tolerance has to cover rounding on both sides, as the ramp is stored in whole
              // levels and so is the output.
              ASSERT_NEAR(out[x * 3], cx * 255.0 / std::max(1, c.in_w - 1), 1.5)
                  << "x=" << x << " y=" << y;
            }
            if (inner_y || c.in_h == c.out_h) {
              ASSERT_NEAR(out[x * 3 + 1], cy * 255.0 / std::max(1, c.in_h - 1), 1.5)
                  << "x=" << x << " y=" << y;
            }
            ASSERT_EQ(out[x * 3 + 2], 77) << "a flat band stays flat";
          }
        }
      }
      // There is no flush call, so the last input row must already have released every remaining
      // output row.
      EXPECT_EQ(y, c.out_h);
    }
  }
}

} // namespace
} // namespace quillet::extract
