// Hostile files: declared sizes far beyond what a payload needs, pages of
// arbitrary size, huge messages, FIFOs put where a file was. Every one must
// end in a clean per-file error or a bounded payload, quickly and in little
// memory.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/extract/email_text.h"
#include "core/extract/extract.h"
#include "core/extract/image_codec.h"
#include "core/extract/pdf_text.h"
#include "core/util/unicode.h"
#include "support/child_run.h"
#include "support/fixtures.h"
#include "support/hostile_files.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::extract {
namespace {

namespace fs = std::filesystem;
using test_support::decode_base64_jpeg;
using test_support::pdf_with_page;
using test_support::png_declaring;
using test_support::write_text;

// A real small JPEG whose frame header is rewritten to declare w × h.
std::string jpeg_declaring(const fs::path& scratch, int w, int h) {
  test_support::make_jpeg(scratch, 64, 48);
  std::string jpeg = test_support::read_text(scratch);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        (static_cast<unsigned char>(jpeg[i + 1]) & 0xF0) == 0xC0 &&
        static_cast<unsigned char>(jpeg[i + 1]) != 0xC4) {
      jpeg[i + 5] = static_cast<char>(h >> 8);
      jpeg[i + 6] = static_cast<char>(h);
      jpeg[i + 7] = static_cast<char>(w >> 8);
      jpeg[i + 8] = static_cast<char>(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG";
  return jpeg;
}

// A GIF whose screen and single frame declare w × h pixels.
std::string gif_declaring(std::uint16_t w, std::uint16_t h) {
  // GIF stores numbers low byte first: 60000 is 0xEA60 and becomes 60 EA. The braces build a
  // string of exactly these two characters, zero bytes included.
  auto le16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  std::string gif = "GIF89a" + le16(w) + le16(h) + std::string{'\x80', 0, 0};
  gif += std::string{0, 0, 0, '\xff', '\xff', '\xff'}; // two-colour table
  // The frame sits at 0, 0 and is as large as the screen. The closing zero byte is built with a
  // count because a literal "\0" would be taken as an empty C string and add nothing.
  gif += "," + le16(0) + le16(0) + le16(w) + le16(h) + std::string(1, '\0');
  gif += std::string{2, 2, '\x4c', '\x01', 0} + ";"; // a clear code and an end code
  return gif;
}

// A file of `size` bytes that starts with `head` and is zero after it,
// without writing the zeros.
void write_sparse(const fs::path& path, const std::string& head, off_t size) {
  // The head has to be written first, since truncate() then only extends the file. A size smaller
  // than the head would cut it off.
  write_text(path, head);
  // A failed ASSERT returns from this helper alone; the calling test carries on with the failure
  // recorded.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

void make_plain_png(const fs::path& path, int w, int h) {
  ensure_vips();
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  // Compression level 1 keeps the writing of these large images quick; an all-black picture stays
  // small anyway.
  ASSERT_EQ(vips_pngsave(black, path.c_str(), "compression", 1, nullptr), 0);
  g_object_unref(black);
}

using test_support::ChildRun;

// One extraction in a child process: its output line, time and peak memory.
ChildRun extract_in_child(const fs::path& path, int max_px) {
  return test_support::run_child(QUILLET_EXTRACT_CHILD, {path.string(), std::to_string(max_px)});
}

class HostileInputTest : public test_support::HomeTest {
protected:
  fs::path at(const std::string& name) const { return home() / name; }
};

TEST(PixelLimits, WholeDecodesAreHeldLower) {
  struct Case {
    const char* loader;
    bool interlaced;
    long long limit;
  };
  // Loaders that can deliver an image piece by piece get the higher limit, while those that must
  // hold the whole picture get the lower one. PNG appears twice because interlacing alone moves it
  // from the first group to the second. HEIF has a limit of its own.
  const Case cases[] = {
      {"VipsForeignLoadPngFile", false, MAX_IMAGE_PIXELS},
      {"VipsForeignLoadPngFile", true, MAX_WHOLE_DECODE_PIXELS},
      {"VipsForeignLoadJpegFile", false, MAX_IMAGE_PIXELS},
      {"VipsForeignLoadWebpFile", false, MAX_IMAGE_PIXELS},
      {"VipsForeignLoadTiffFile", false, MAX_IMAGE_PIXELS},
      {"VipsForeignLoadNsgifFile", false, MAX_WHOLE_DECODE_PIXELS},
      {"VipsForeignLoadMagickFile", false, MAX_WHOLE_DECODE_PIXELS},
      {"VipsForeignLoadHeifFile", false, MAX_HEIF_PIXELS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.loader) + (c.interlaced ? " interlaced" : ""));
    EXPECT_EQ(pixel_limit(c.loader, c.interlaced), c.limit);
  }
  // Keeps the table meaningful: with equal limits the interlaced and plain PNG cases could no
  // longer be told apart.
  EXPECT_LT(MAX_WHOLE_DECODE_PIXELS, MAX_IMAGE_PIXELS);
}

TEST_F(HostileInputTest, DeclaredSizeIsRefusedBeforeDecoding) {
  write_text(at("wide.png"), png_declaring(60000, 60000, false));
  // 6000 × 6000 is 36 megapixels, above the limit of 16 for whole decodes but below the general
  // 100. It is refused only if the interlace flag is taken into account. The other declared sizes,
  // such as 60000 × 60000 with 3600 megapixels, exceed either limit.
  write_text(at("interlaced.png"), png_declaring(6000, 6000, true));
  write_text(at("huge.jpg"), jpeg_declaring(at("scratch.jpg"), 65000, 65000));
  write_text(at("screen.gif"), gif_declaring(60000, 60000));
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"wide.png", "wide.png: the image is too large (60000 \u00d7 60000 pixels; at most 100 "
                   "megapixels are read)"},
      {"interlaced.png", "interlaced.png: the image is too large (6000 \u00d7 6000 pixels; at "
                         "most 16 megapixels are read)"},
      {"huge.jpg", "huge.jpg: the image is too large (65000 \u00d7 65000 pixels; at most 100 "
                   "megapixels are read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The clock covers a single extraction. Two seconds is generous for reading a header, yet far
    // too short for decoding thousands of megapixels.
    const auto t0 = std::chrono::steady_clock::now();
    try {
      extract(at(c.file).string());
      // Reached only if nothing was thrown. An exception of an unrelated type leaves the test
      // body, and GoogleTest reports that as a failure as well.
      ADD_FAILURE() << "no error";
    } catch (const UnsupportedFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  }
  try {
    // The GIF is refused under the limit of 16 megapixels even though it is not interlaced,
    // because its loader builds whole frames.
    extract(at("screen.gif").string());
    ADD_FAILURE() << "no error";
  } catch (const UnsupportedFileError& e) {
    EXPECT_EQ(std::string(e.what()), "screen.gif: the image is too large (60000 \u00d7 60000 "
                                     "pixels; at most 16 megapixels are read)");
  }
}

TEST_F(HostileInputTest, OnlySupportedImageFormatsAreDecoded) {
  // Content that libvips would happily load as something else.
  write_text(at("drawing.png"), test_support::svg_declaring(100000, 100000));
  write_text(at("page.jpg"), pdf_with_page(100, 100));
  write_text(at("numbers.png"), "2 2\n1 2\n3 4\n");
  write_text(at("raw.png"), test_support::vips_header_declaring(60000, 60000));
  write_text(at("portable.jpg"), "P6\n60000 60000\n255\n");
  for (const char* name : {"drawing.png", "page.jpg", "numbers.png", "raw.png", "portable.jpg"}) {
    SCOPED_TRACE(name);
    try {
      extract(at(name).string());
      ADD_FAILURE() << "decoded";
    } catch (const ImageDecodeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("cannot identify image file '", 0), 0u) << e.what();
    }
  }
}

TEST_F(HostileInputTest, LargeButAllowedImageShrinksToThePayload) {
  // 12 megapixels is below both limits named in the size messages above, so this image must be
  // read and only then reduced.
  make_plain_png(at("plain.png"), 4000, 3000);
  Payload p = extract(at("plain.png").string(), 512);
  auto jpeg = decode_base64_jpeg(p.data);
  EXPECT_EQ(jpeg.width, 512);
  EXPECT_EQ(jpeg.height, 384);

  // WebP decodes at reduced scale and is fitted like any other image.
  VipsImage* black = nullptr;
  // 3000 × 2000 into 768 gives exactly 768 × 512, so a rounding slip in the reduced decode would
  // show as a size that is off by one.
  ASSERT_EQ(vips_black(&black, 3000, 2000, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_webpsave(black, at("big.webp").c_str(), "Q", 50, nullptr), 0);
  g_object_unref(black);
  auto webp = decode_base64_jpeg(extract(at("big.webp").string(), 768).data);
  EXPECT_EQ(webp.width, 768);
  EXPECT_EQ(webp.height, 512);
}

TEST_F(HostileInputTest, PdfPagesRenderAtThePayloadScale) {
  struct Case {
    const char* file;
    int w_pt, h_pt, max_px;
    int width, height;
  };
  // At 144 dpi a point becomes two pixels, so 11500 points would mean 23000 pixels a side if drawn
  // in full. The banner shrinks to 512 × 0.71, and its height is held at 1. The stamp comes to 200
  // × 100, below the bound, and is not enlarged to fill it.
  const Case cases[] = {
      {"square.pdf", 11500, 11500, 768, 768, 768},
      {"banner.pdf", 14400, 20, 512, 512, 1},
      {"stamp.pdf", 100, 50, 768, 200, 100}, // small pages keep 144 dpi
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_text(at(c.file), pdf_with_page(c.w_pt, c.h_pt));
    // Calls the renderer directly as well, because the payload alone cannot show whether a huge
    // bitmap was drawn first and scaled down afterwards. The extra pixel in the check below leaves
    // room for a side that was rounded up.
    PdfRendering page = pdf_render_first_page(at(c.file).string(), c.max_px);
    EXPECT_LE(std::max(page.image.width, page.image.height), std::max(c.max_px, 200) + 1);
    const auto t0 = std::chrono::steady_clock::now();
    Payload p = extract(at(c.file).string(), c.max_px);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    ASSERT_EQ(p.kind, "image");
    auto jpeg = decode_base64_jpeg(p.data);
    EXPECT_EQ(jpeg.width, c.width);
    EXPECT_EQ(jpeg.height, c.height);
    EXPECT_GT(jpeg.pixels[0], 240) << "rendered on white";
  }
  // Whatever bound is asked for, the pixel count stays capped.
  write_text(at("square.pdf"), pdf_with_page(11500, 11500));
  // With a bound of a million the payload size no longer limits anything, so the cap on the total
  // pixel count has to. Rounding both sides up by one adds w + h + 1 pixels to a w × h page, which
  // for sides of 4000 is the allowance of 2 × 4000 + 1 made below.
  PdfRendering page = pdf_render_first_page(at("square.pdf").string(), 1000000);
  EXPECT_LE(static_cast<long long>(page.image.width) * page.image.height,
            MAX_RENDER_PIXELS + 2 * 4000 + 1);
  // The full width still reports the page at 144 dpi, 11500 × 2, and not the reduced size that was
  // drawn.
  EXPECT_EQ(page.full_width, 23000);
}

TEST_F(HostileInputTest, HugeMessageIsReadOnlyAsFarAsTheSnippet) {
  std::string head = "From: Ann <ann@example.com>\nSubject: Quarterly\n"
                     "Content-Type: text/plain; charset=utf-8\n\nDear team,\n";
  // 5000 letters are more than the snippet can hold, so it fills up before the zero bytes begin.
  // The file has a nominal size of 200 MiB, but the hole is never written to disk.
  write_sparse(at("huge.eml"), head + std::string(5000, 'x'), 200LL << 20);
  std::string base64_head = "Subject: Encoded\nContent-Type: text/plain\n"
                            "Content-Transfer-Encoding: base64\n\n";
  std::string line = "SGVsbG8gd29ybGQhIEhlbGxvIHdvcmxkISBIZWxsbyB3b3JsZCEgSGVsbG8gd29y\n";
  std::string body;
  // Builds slightly more than 8 MiB of real base64, since a sparse file could not stand in for an
  // encoded body: its zero bytes are not base64.
  while (body.size() < (8u << 20)) {
    body += line;
  }
  write_text(at("encoded.eml"), base64_head + body);

  const auto t0 = std::chrono::steady_clock::now();
  Payload huge = extract(at("huge.eml").string());
  Payload encoded = extract(at("encoded.eml").string());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
  EXPECT_EQ(huge.data.rfind("From: Ann <ann@example.com>\nTo: \nDate: \nSubject: Quarterly\n"
                            "Dear team,\nxxx",
                            0),
            0u);
  // The limit covers the whole payload, header lines included, and not the body alone.
  EXPECT_EQ(util::length(huge.data), TEXT_SNIPPET_CHARS);
  EXPECT_EQ(encoded.data.rfind("From: \nTo: \nDate: \nSubject: Encoded\nHello world! Hello", 0),
            0u);
  EXPECT_EQ(util::length(encoded.data), TEXT_SNIPPET_CHARS);
}

TEST_F(HostileInputTest, LongDeckStopsReadingOnceTheSnippetIsFull) {
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 200000; ++i) {
    paragraphs.push_back("Paragraph " + std::to_string(i));
  }
  members.emplace_back("word/document.xml", test_support::docx_document(paragraphs));
  test_support::make_zip(at("long.docx"), members);
  const auto t0 = std::chrono::steady_clock::now();
  Payload p = extract(at("long.docx").string());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  EXPECT_EQ(p.data.rfind("Paragraph 0\nParagraph 1\nParagraph 2\n", 0), 0u);
  EXPECT_EQ(util::length(p.data), TEXT_SNIPPET_CHARS);
}

TEST_F(HostileInputTest, FifosAndDevicesAreRefusedWithoutBlocking) {
  // One pipe for each kind of reader, since every extension here leads to different code and each
  // has to check what it opens. Nobody writes to these pipes, so an ordinary blocking open for
  // reading would wait for good.
  for (const char* name : {"pipe.txt", "pipe.png", "pipe.pdf", "pipe.docx", "pipe.eml"}) {
    ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0);
  }
  // A link to an endless device: its size says nothing about how much can be read from it. It also
  // leads out of the folder, yet the message expected below is the one about the kind of file.
  ASSERT_EQ(::symlink("/dev/zero", at("zero.txt").c_str()), 0);
  for (const char* name :
       {"pipe.txt", "pipe.png", "pipe.pdf", "pipe.docx", "pipe.eml", "zero.txt"}) {
    SCOPED_TRACE(name);
    // In a child: should the open block, the alarm ends it and the test fails.
    ChildRun run = extract_in_child(at(name), 768);
    // True for a child that ended by itself; one that the alarm had to stop does not pass.
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.line, std::string("error ") + name + ": not a regular file");
    EXPECT_LT(run.seconds, 5.0);
  }
}

// The last component is never opened through a link, and what a link
// resolves to is read only inside the folder being analysed: the file's own
// folder, or the resolved root the analysis names.
TEST_F(HostileInputTest, LinksAreReadOnlyInsideTheFolder) {
  write_text(at("outside/secret.txt"), "the secret");
  write_text(at("folder/mine.txt"), "my own words");
  write_text(at("folder/sub/deep.txt"), "deeper words");
  fs::create_symlink(at("outside/secret.txt"), at("folder/secret.txt"));
  // A relative target is resolved from the folder that holds the link, so this one stays inside,
  // and "../mine.txt" below leads from sub up to its parent.
  fs::create_symlink("mine.txt", at("folder/alias.txt"));
  fs::create_symlink("../mine.txt", at("folder/sub/up.txt"));
  // Here a folder in the middle of the path is the link, and secret.txt at its end is a regular
  // file. Checking the last component alone would let it through.
  fs::create_symlink(at("outside"), at("folder/swapped"));
  const std::string root = resolved_common_folder({at("folder/mine.txt").string()});
  // Compared with the canonical path because the temporary home may itself be reached through a
  // link, and the containment check needs the resolved form.
  ASSERT_EQ(root, fs::canonical(at("folder")).string());
  struct Case {
    const char* file;
    bool with_root;     // the analysis names the folder; else each file's own folder
    const char* expect; // the text read, or the error
  };
  // up.txt shows the difference the root makes. Without one its own folder, folder/sub, is the
  // boundary and mine.txt lies outside; with the root set to folder the same target is inside.
  // secret.txt is refused either way.
  const Case cases[] = {
      {"folder/mine.txt", false, "my own words"},
      {"folder/alias.txt", false, "my own words"},
      {"folder/secret.txt", false, "secret.txt: not inside the folder being analysed"},
      {"folder/secret.txt", true, "secret.txt: not inside the folder being analysed"},
      {"folder/sub/up.txt", false, "up.txt: not inside the folder being analysed"},
      {"folder/sub/up.txt", true, "my own words"},
      {"folder/sub/deep.txt", true, "deeper words"},
      {"folder/swapped/secret.txt", true, "secret.txt: not inside the folder being analysed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.with_root ? " with the root" : ""));
    // A fresh object for each case, so that a root set in one round does not carry over to the
    // next.
    ExtractControl control;
    if (c.with_root) {
      control.root = root;
    }
    try {
      // The expected column serves both outcomes: text that should have been refused is compared
      // with the error message and fails, and so is an error where text was due.
      EXPECT_EQ(extract(at(c.file).string(), 768, 90, control).data, c.expect);
    } catch (const UnsupportedFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.expect);
    }
  }
}

TEST_F(HostileInputTest, StopAndDeadlineReachIntoTheDecode) {
  make_plain_png(at("plain.png"), 6000, 4000);
  // Two polls come before any pixel is decoded; a third can only come from
  // the decode itself.
  std::atomic<int> polls{0};
  ExtractControl stop_on_third;
  // Answers false twice and true from the third poll on. Counting up inside the callback lets the
  // test see afterwards how often it was asked.
  stop_on_third.should_stop = [&] { return ++polls >= 3; };
  EXPECT_THROW(extract(at("plain.png").string(), 768, 90, stop_on_third), ExtractStopped);
  EXPECT_GE(polls.load(), 3);

  std::atomic<bool> flag{true};
  // The control holds a pointer to the flag, which therefore has to outlive the call. The flag is
  // raised beforehand, so the extraction must stop without anyone changing it midway.
  ExtractControl stopped_flag;
  stopped_flag.stop_flag = &flag;
  EXPECT_THROW(extract(at("plain.png").string(), 768, 90, stopped_flag), ExtractStopped);

  ExtractControl no_time;
  // A nanosecond has passed by the time of the first check, which makes the timeout certain
  // without a slow file. Running out of time is reported as an unsupported file, whereas a
  // requested stop has an exception type of its own.
  no_time.time_limit_seconds = 1e-9;
  try {
    extract(at("plain.png").string(), 768, 90, no_time);
    ADD_FAILURE() << "no error";
  } catch (const UnsupportedFileError& e) {
    EXPECT_EQ(std::string(e.what()), "plain.png: took longer than 1e-09 s to read");
  }
  // Without a stop the same file is fine.
  EXPECT_EQ(extract(at("plain.png").string(), 768).kind, "image");
}

// A gzip stream under a photo's name: no loader Quillet decodes with takes
// it, and the loaders it never decodes with (FITS would inflate the whole
// stream to see what it is) are not even asked. Each way a file is read —
// its payload, its content date, a watched folder's batch — refuses it
// within seconds and well under 200 MB.
TEST_F(HostileInputTest, GzipUnderAPhotoNameIsNeverInflated) {
  test_support::write_gzipped_zeros(at("zeros.png"), 512u << 20);
  fs::copy_file(at("zeros.png"), at("zeros.jpg"));
  ASSERT_LT(fs::file_size(at("zeros.png")), 1u << 20);
  test_support::ModelServer server;
  server.start();
  for (const char* name : {"zeros.png", "zeros.jpg"}) {
    const std::string path = at(name).string();
    const std::string refused = "cannot identify image file '" + path + "'";
    struct Case {
      const char* way;
      std::vector<std::string> args;
      std::string expect;
    };
    const Case cases[] = {
        {"payload", {path, "768"}, "error " + refused},
        {"content date", {"date", path}, "none"},
        {"watched folder", {"watch", path, server.base_url()}, "proposal " + refused},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.way);
      ChildRun run = test_support::run_child(QUILLET_EXTRACT_CHILD, c.args);
      EXPECT_TRUE(run.exited) << run.line;
      EXPECT_EQ(run.line, c.expect);
      EXPECT_LT(run.seconds, 5.0) << run.line;
      EXPECT_GE(run.peak_rss_mb, 0) << "no peak reported";
      EXPECT_LT(run.peak_rss_mb, 200) << run.line;
      std::cout << name << " " << c.way << ": " << run.line << ", " << run.seconds << " s, "
                << run.peak_rss_mb << " MB peak\n";
    }
  }
}

// The whole corpus, each file in a child process of its own: a clean error
// or a bounded payload, within seconds and well under 200 MB.
TEST_F(HostileInputTest, CorpusStaysWithinTimeAndMemory) {
  write_text(at("wide.png"), png_declaring(60000, 60000, false));
  write_text(at("interlaced.png"), png_declaring(60000, 60000, true));
  write_text(at("huge.jpg"), jpeg_declaring(at("scratch.jpg"), 65000, 65000));
  write_text(at("screen.gif"), gif_declaring(65535, 65535));
  write_text(at("square.pdf"), pdf_with_page(11500, 11500));
  write_sparse(at("huge.eml"), "Subject: Big\n\nstart\n", 200LL << 20);
  write_sparse(at("huge.txt"), "start", 1LL << 30);
  make_plain_png(at("plain.png"), 6000, 4000);
  {
    std::vector<std::string> paragraphs(300000, "Lorem ipsum dolor sit amet");
    test_support::make_zip(at("long.docx"),
                           {{"word/document.xml", test_support::docx_document(paragraphs)}});
  }
  {
    // A billion laughs in the text: entities are never substituted.
    const std::string entities = test_support::laughing_entities();
    const std::string document = test_support::docx_document({"&l10;"});
    const std::size_t root = document.find("<w:document");
    test_support::make_zip(
        at("laughs.docx"),
        {{"word/document.xml", document.substr(0, root) + "<!DOCTYPE w:document [" + entities +
                                   "]>" + document.substr(root)}});
  }
  ASSERT_EQ(::mkfifo(at("late.pdf").c_str(), 0600), 0);

  ChildRun baseline = extract_in_child(at("huge.txt"), 768);
  ASSERT_TRUE(baseline.exited);
  struct Case {
    const char* file;
    const char* expect; // "payload image", "payload text" or the start of the error
  };
  const Case cases[] = {
      {"wide.png", "error wide.png: the image is too large"},
      {"interlaced.png", "error interlaced.png: the image is too large"},
      {"huge.jpg", "error huge.jpg: the image is too large"},
      {"screen.gif", "error "},
      {"square.pdf", "payload image"},
      {"huge.eml", "payload text"},
      {"huge.txt", "payload text"},
      {"plain.png", "payload image"},
      {"long.docx", "payload text"},
      {"laughs.docx", "error laughs.docx: not a readable Office file"},
      {"late.pdf", "error late.pdf: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ChildRun run = extract_in_child(at(c.file), 768);
    EXPECT_TRUE(run.exited) << run.line;
    EXPECT_EQ(run.line.rfind(c.expect, 0), 0u) << run.line;
    if (run.line.rfind("payload ", 0) == 0) {
      // base64 of a 768 px JPEG, or 4000 characters of at most 4 bytes
      EXPECT_LT(std::stoul(run.line.substr(run.line.rfind(' ') + 1)), 400000u) << run.line;
    }
    EXPECT_LT(run.seconds, 5.0) << run.line;
    EXPECT_GE(run.peak_rss_mb, 0) << "no peak reported";
    EXPECT_LT(run.peak_rss_mb, 200)
        << run.line << " (a text file alone: " << baseline.peak_rss_mb << " MB)";
    std::cout << c.file << ": " << run.line << ", " << run.seconds << " s, " << run.peak_rss_mb
              << " MB peak\n";
  }
}

} // namespace
} // namespace quillet::extract
