// Thumbnails and previews: sizes, the centred square, orientation, grey and
// alpha handling, failures that stay quiet, and the in-app preview.

#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/extract/image_codec.h"
#include "core/util/log.h"
#include "shell/services/thumbnails.h"
#include "support/child_run.h"
#include "support/fixtures.h"
#include "support/hostile_files.h"
#include "support/log_capture.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

// Both helpers and tests rely on the base64 data starting right after this prefix: decode() cuts
// off exactly this many characters.
const std::string JPEG_PREFIX = "data:image/jpeg;base64,";

struct Rgb {
  unsigned char r, g, b;
};

// Saves a w × h image of vertical stripes, one colour each, of equal width.
void make_stripes(const fs::path& path, int w, int h, const std::vector<Rgb>& colours) {
  fs::create_directories(path.parent_path());
  // The cast comes first so that the product is computed in size_t and can't overflow int for
  // large images.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Maps the column to a stripe by integer division. With three colours and a width of 900, x
      // = 299 gives 897 / 900 = 0 and x = 300 gives 900 / 900 = 1, so each stripe is exactly 300
      // wide.
      const Rgb c = colours[static_cast<std::size_t>(x) * colours.size() / w];
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  extract::ensure_vips();
  VipsImage* img =
      vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  ASSERT_NE(img, nullptr);
  // A raw buffer says nothing about colour, so the meaning of the three bands is set by hand
  // before saving.
  img->Type = VIPS_INTERPRETATION_sRGB;
  // The file name's extension picks the format, so the same helper writes PNG and JPEG. The null
  // pointer ends the option list of this variadic call. A failed ASSERT leaves only this helper,
  // and the calling test carries on.
  ASSERT_EQ(vips_image_write_to_file(img, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
}

// Saves a one-band grey image (a horizontal ramp).
void make_grey_png(const fs::path& path, int w, int h) {
  fs::create_directories(path.parent_path());
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Runs from 0 in the first column to 255 in the last. The width must be at least 2, or the
      // divisor is zero.
      px[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(x * 255 / (w - 1));
    }
  }
  extract::ensure_vips();
  VipsImage* img =
      vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 1, VIPS_FORMAT_UCHAR);
  ASSERT_NE(img, nullptr);
  img->Type = VIPS_INTERPRETATION_B_W;
  ASSERT_EQ(vips_image_write_to_file(img, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
}

test_support::DecodedJpeg decode(const std::optional<std::string>& uri) {
  if (!uri || uri->rfind(JPEG_PREFIX, 0) != 0) {
    ADD_FAILURE() << "no JPEG data URI";
    return {};
  }
  return test_support::decode_base64_jpeg(uri->substr(JPEG_PREFIX.size()));
}

// The colour at (x, y) of a decoded RGB JPEG.
Rgb pixel(const test_support::DecodedJpeg& img, int x, int y) {
  const unsigned char* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * img.bands];
  return {p[0], p[1], p[2]};
}

// The limits are wide because scaling and JPEG compression shift colours. The two tests exclude
// each other, since red has to be over 150 in one and under 100 in the other.
bool reddish(Rgb c) {
  return c.r > 150 && c.b < 100;
}
bool bluish(Rgb c) {
  return c.b > 150 && c.r < 100;
}

class ThumbnailTest : public test_support::HomeTest {};

TEST_F(ThumbnailTest, SizesAndShapes) {
  struct Case {
    const char* name;
    const char* file;
    int w, h;
    bool thumb; // else preview
    int want_w, want_h;
  };
  const Case cases[] = {
      {"large photo thumbnail", "big.jpg", 4000, 3000, true, 96, 96},
      {"small image is enlarged", "small.png", 40, 20, true, 96, 96},
      {"small photo is enlarged", "small.jpg", 60, 40, true, 96, 96},
      {"portrait photo thumbnail", "tall.jpg", 1200, 2400, true, 96, 96},
      {"preview fits the box", "wide.jpg", 3000, 2000, false, 1400, 933},
      {"preview never enlarges", "mid.png", 1000, 800, false, 1000, 800},
      {"portrait preview", "tall.png", 700, 2800, false, 350, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home() / c.file;
    if (path.extension() == ".jpg") {
      test_support::make_jpeg(path, c.w, c.h);
    } else {
      test_support::make_png(path, c.w, c.h, false);
    }
    const auto uri = c.thumb ? thumb_data_uri(path.string()) : preview_data_uri(path.string());
    const auto img = decode(uri);
    EXPECT_EQ(img.width, c.want_w);
    EXPECT_EQ(img.height, c.want_h);
    EXPECT_EQ(img.bands, 3);
    EXPECT_FALSE(img.has_exif);
  }
}

TEST_F(ThumbnailTest, ThumbnailIsTheCentredSquare) {
  // Red | green | blue stripes: the centred square of a 3:1 image is the green one.
  const Rgb red{230, 20, 20}, green{20, 200, 20}, blue{20, 20, 230};
  for (const char* file : {"stripes.png", "stripes.jpg"}) {
    SCOPED_TRACE(file);
    const fs::path wide = home() / file;
    make_stripes(wide, 900, 300, {red, green, blue});
    const auto img = decode(thumb_data_uri(wide.string()));
    ASSERT_EQ(img.width, 96);
    // The centred square of 900 by 300 covers columns 300 to 599, exactly the green stripe. The
    // samples stay 4 pixels from either edge, where scaling could mix in a neighbouring colour,
    // yet near enough to notice a crop that is off-centre.
    for (int x : {4, 48, 91}) {
      const Rgb c = pixel(img, x, 48);
      EXPECT_GT(c.g, 150) << "x=" << x;
      EXPECT_LT(c.r, 100) << "x=" << x;
    }
  }
  const fs::path tall = home() / "tall.png";
  // The square keeps all 100 columns, so the colour change at column 50 lands at 48 in the
  // thumbnail, between the samples at 10 and 85. A crop that cut into the width would move it.
  make_stripes(tall, 100, 300, {red, blue}); // portrait: full width, centred vertically
  const auto img = decode(thumb_data_uri(tall.string()));
  EXPECT_TRUE(reddish(pixel(img, 10, 48)));
  EXPECT_TRUE(bluish(pixel(img, 85, 48)));
}

TEST_F(ThumbnailTest, OrientationIsApplied) {
  // Stored 200 × 100, left red and right blue; orientation 6 shows it turned
  // a quarter clockwise: 100 × 200 with red on top.
  const fs::path path = home() / "sideways.jpg";
  test_support::make_jpeg(path, 200, 100, 6);
  const auto preview = decode(preview_data_uri(path.string()));
  ASSERT_EQ(preview.width, 100);
  ASSERT_EQ(preview.height, 200);
  EXPECT_TRUE(reddish(pixel(preview, 50, 20)));
  EXPECT_TRUE(bluish(pixel(preview, 50, 180)));
  const auto thumb = decode(thumb_data_uri(path.string()));
  ASSERT_EQ(thumb.width, 96);
  EXPECT_TRUE(reddish(pixel(thumb, 48, 10)));
  EXPECT_TRUE(bluish(pixel(thumb, 48, 86)));
}

TEST_F(ThumbnailTest, GreyStaysGreyAndAlphaIsDropped) {
  const fs::path grey = home() / "grey.png";
  make_grey_png(grey, 120, 60);
  const auto g = decode(thumb_data_uri(grey.string()));
  EXPECT_EQ(g.width, 96);
  EXPECT_EQ(g.bands, 1);
  EXPECT_EQ(decode(preview_data_uri(grey.string())).bands, 1);
  const fs::path grey_jpeg = home() / "grey.jpg";
  make_grey_png(grey_jpeg, 400, 200); // saved as a one-component JPEG
  const auto gj = decode(thumb_data_uri(grey_jpeg.string()));
  EXPECT_EQ(gj.width, 96);
  EXPECT_EQ(gj.bands, 1);
  EXPECT_EQ(decode(preview_data_uri(grey_jpeg.string())).bands, 1);

  const fs::path alpha = home() / "alpha.png";
  test_support::make_png(alpha, 80, 40, true);
  const auto a = decode(thumb_data_uri(alpha.string()));
  EXPECT_EQ(a.bands, 3);
  // Dropped, not composited: the transparent half keeps its colour.
  EXPECT_TRUE(reddish(pixel(a, 10, 48)));
}

TEST_F(ThumbnailTest, FailuresAreQuiet) {
  util::set_debug_logging(true);
  test_support::LogCapture logs("thumbnails");
  // A real JPEG under a document's name is never opened.
  const fs::path disguised = home() / "photo.pdf";
  test_support::make_jpeg(disguised, 64, 64);
  for (const fs::path& p : {disguised, home() / "notes.txt", home() / "letter.docx"}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(thumb_data_uri(p.string()));
    EXPECT_FALSE(preview_data_uri(p.string()));
  }
  EXPECT_TRUE(logs.lines().empty());

  const fs::path damaged = home() / "damaged.jpg";
  test_support::make_jpeg(home() / "whole.jpg", 400, 300);
  const std::string bytes = test_support::read_text(home() / "whole.jpg");
  test_support::write_text(damaged, bytes.substr(0, bytes.size() / 3));
  EXPECT_FALSE(thumb_data_uri(damaged.string()));
  EXPECT_FALSE(preview_data_uri(damaged.string()));
  EXPECT_FALSE(thumb_data_uri((home() / "missing.png").string()));
  test_support::write_text(home() / "noise.png", "not an image at all");
  EXPECT_FALSE(thumb_data_uri((home() / "noise.png").string()));
  // A FIFO under an image's name is refused instead of waited on.
  const fs::path pipe = home() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(thumb_data_uri(pipe.string()));
  EXPECT_FALSE(preview_data_uri(pipe.string()));
  util::set_debug_logging(false);
  EXPECT_TRUE(logs.contains("thumbnail failed for " + damaged.string()));
  EXPECT_TRUE(logs.contains("preview failed for " + damaged.string()));
}

// Files that make a decoder hold gigabytes or run for minutes, each under an
// image's name, go through the thumbnail and the preview in a child process:
// every one is refused within seconds and well under 200 MB, by the same
// format allow-list and pixel limits as an analysis; a large image that is
// allowed still comes out, in the same bounds.
TEST_F(ThumbnailTest, BombsAreRefusedWithinTimeAndMemory) {
  test_support::write_black_png(home() / "interlaced.png", 12000, 12000, true);
  test_support::write_text(home() / "page.jpg", test_support::pdf_with_page(11500, 11500));
  test_support::write_text(home() / "raw.png", test_support::vips_header_declaring(60000, 60000));
  test_support::write_text(home() / "drawing.png", test_support::svg_declaring(100000, 100000));
  test_support::write_text(home() / "portable.jpg", "P6\n60000 60000\n255\n");
  test_support::write_text(home() / "wide.png", test_support::png_declaring(60000, 60000, false));
  test_support::write_black_png(home() / "plain.png", 6000, 4000, false);
  // Half a gigabyte of zeros, gzipped: a loader never used would inflate it
  // whole only to see what it is.
  test_support::write_gzipped_zeros(home() / "zeros.png", 512u << 20);
  fs::copy_file(home() / "zeros.png", home() / "zeros.jpg");
  struct Case {
    const char* file;
    bool made; // else refused
  };
  const Case cases[] = {
      {"interlaced.png", false}, {"page.jpg", false},     {"raw.png", false},
      {"drawing.png", false},    {"portable.jpg", false}, {"wide.png", false},
      {"plain.png", true},       {"zeros.png", false},    {"zeros.jpg", false},
  };
  for (const auto& c : cases) {
    for (const char* shape : {"thumb", "preview"}) {
      SCOPED_TRACE(std::string(c.file) + " " + shape);
      const test_support::ChildRun run =
          test_support::run_child(QUILLET_THUMB_CHILD, {shape, (home() / c.file).string()});
      EXPECT_TRUE(run.exited) << run.line;
      if (c.made) {
        EXPECT_EQ(run.line.rfind("uri ", 0), 0u) << run.line;
      } else {
        EXPECT_EQ(run.line, "none");
      }
      EXPECT_LT(run.seconds, 5.0);
      EXPECT_GE(run.peak_rss_mb, 0) << "no peak reported";
      EXPECT_LT(run.peak_rss_mb, 200) << run.line;
      std::cout << c.file << " " << shape << ": " << run.line << ", " << run.seconds << " s, "
                << run.peak_rss_mb << " MB peak\n";
    }
  }
}

TEST_F(ThumbnailTest, HeicIsDecodedUpright) {
  const fs::path path = home() / "photo.heic";
  // Orientation 6: the stored landscape shows as a portrait with red on top.
  if (!test_support::make_heic(path, 160, 80, 6)) {
    GTEST_SKIP() << "libheif has no HEVC encoder here";
  }
  const auto preview = decode(preview_data_uri(path.string()));
  ASSERT_EQ(preview.width, 80);
  ASSERT_EQ(preview.height, 160);
  EXPECT_TRUE(reddish(pixel(preview, 40, 20)));
  EXPECT_TRUE(bluish(pixel(preview, 40, 140)));
  EXPECT_EQ(decode(thumb_data_uri(path.string())).width, 96);
}

TEST_F(ThumbnailTest, QuickLook) {
  test_support::RecordingHost host;
  const fs::path photo = home() / "photo.png";
  test_support::make_png(photo, 300, 200, false);
  Json image = quick_look(host, photo.string());
  EXPECT_EQ(image["ok"], true);
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["name"], "photo.png");
  EXPECT_EQ(image["uri"].get<std::string>().rfind(JPEG_PREFIX, 0), 0u);

  const fs::path doc = home() / "my notes.txt";
  test_support::write_text(doc, "hello");
  Json opened = quick_look(host, doc.string());
  EXPECT_EQ(opened, Json::parse(R"({"ok":true,"kind":"opened",
                                    "message":"Opened my notes.txt in its default app."})"));
  EXPECT_EQ(host.requests(), (std::vector<std::string>{"open " + file_uri(doc.string())}));

  Json gone = quick_look(host, (home() / "gone.jpg").string());
  EXPECT_EQ(gone, Json::parse(R"({"ok":false,"message":"gone.jpg is no longer there."})"));
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
  // Encoding works on bytes: the two UTF-8 bytes of one letter become %C3%BC. Left as it is, #
  // would start a fragment and cut the path short, and a bare % would read as the start of an
  // escape.
  EXPECT_EQ(file_uri("/tmp/a b/\xC3\xBC#1%.txt"), "file:///tmp/a%20b/%C3%BC%231%25.txt");
  // Hyphen, underscore, dot and tilde are unreserved and stay as they are, like letters, digits
  // and the slashes between folders.
  EXPECT_EQ(file_uri("/home/me/Report_v2-final~.pdf"), "file:///home/me/Report_v2-final~.pdf");
}

} // namespace
} // namespace quillet::shell
