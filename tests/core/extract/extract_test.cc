/*
 * Checks how a file becomes the payload for the model: extract() picks a reader by the file's
 * extension and returns text, or a base64 JPEG fitted into a pixel bound, or throws. The fixture
 * turns exceptions into strings, so that tables can list the expected errors. Small tests pin down
 * the extension sets, the size arithmetic and the XML paragraph reader. The larger ones write real
 * files under the test's home folder and inspect the decoded result. extract_text(), which reads
 * text and never renders an image, is tested separately, and damaged or oversized input comes
 * last.
 */
#include "core/extract/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/extract/image_codec.h"
#include "core/extract/office_text.h"
#include "core/extract/pdf_text.h"
#include "core/util/unicode.h"
#include "support/fixtures.h"
#include "support/temp_home.h"

namespace quillet::extract {
namespace {

namespace fs = std::filesystem;
using test_support::decode_base64_jpeg;
using test_support::write_text;

// Adds two helpers to the temporary home: one makes a path in it, the other runs an extraction
// only for its error.
class ExtractTest : public test_support::HomeTest {
protected:
  std::string at(const std::string& name) const { return (home() / name).string(); }

  // Drops the payload and returns the error with a prefix for its kind: "unsupported: " for
  // UnsupportedFileError, "error: " for any other standard exception. The specific handler stands
  // first so that the general one cannot catch its exceptions.
  std::string error_of(const std::string& path) {
    try {
      extract(path);
    } catch (const UnsupportedFileError& e) {
      return std::string("unsupported: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return "no error";
  }
};

TEST(Extensions, SetsAndNames) {
  // Both counts are fixed here, so adding or removing a file type means updating them too.
  EXPECT_EQ(supported_exts().size(), 22u);
  EXPECT_EQ(IMAGE_EXTS.size(), 10u);
  EXPECT_FALSE(IMAGE_EXTS.count(".tif"));
  struct Case {
    std::string path;
    std::string ext;
  };
  // The extension is lower-cased and starts at the last dot of the file name. A dot that begins
  // the name, or one in a folder's name, does not start an extension.
  const Case cases[] = {{"/a/Photo.JPG", ".jpg"}, {"/a/README", ""},          {"/a/.profile", ""},
                        {"/a/x.tar.GZ", ".gz"},   {"/a/.hidden.txt", ".txt"}, {"/a.b/c", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_extension(c.path), c.ext);
  }
}

TEST(Fitting, SizeRuleAndShrinkFactor) {
  struct Case {
    int w, h, bound, tw, th, shrink;
  };
  // Images are never enlarged, and a side never falls below 1: 10000×10 would give a height of
  // 0.77. The listed factors keep the shorter side from dropping under the bound: for 6400×4800 in
  // 768, 4800 / 8 = 600 is too small, while 4800 / 4 = 1200 will do. A square of 6400 can take 8,
  // because 800 remains.
  const Case cases[] = {
      {4000, 3000, 768, 768, 576, 2},
      {3000, 4000, 768, 576, 768, 2},
      {500, 300, 768, 500, 300, 1},
      {3000, 2000, 512, 512, 341, 2},
      {10000, 10, 768, 768, 1, 1},
      {1000, 1001, 1000, 999, 1000, 1},
      {6400, 4800, 768, 768, 576, 4},
      {3, 2, 2, 2, 1, 1},
      {5, 2, 2, 2, 1, 1},
      {6400, 6400, 768, 768, 768, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " +
                 std::to_string(c.bound));
    EXPECT_EQ(fit_size(c.w, c.h, c.bound), std::make_pair(c.tw, c.th));
    EXPECT_EQ(jpeg_shrink_factor(c.w, c.h, c.bound), c.shrink);
  }
  // 5×2 into 2: 0.8 lies nearer 1 than 0; 3×2 into 2: 1.33 → 1; a tie goes down.
  EXPECT_EQ(fit_size(4, 1, 2), std::make_pair(2, 1)); // 0.5: tie goes down, then at least 1
  // Ordinary rounding would turn 1.5 into 2, so this row fixes the direction of a tie.
  EXPECT_EQ(fit_size(4, 3, 2), std::make_pair(2, 1)); // 1.5: tie goes down
}

TEST_F(ExtractTest, JpegPayloadSizeComesFromTheScaledDecode) {
  ensure_vips();
  // libvips crops its shrink-on-load to ⌊W/s⌋; the payload is still fitted
  // from libjpeg's ⌈W/s⌉ × ⌈H/s⌉.
  for (auto [w, h, bound] : {std::tuple{4000, 3000, 768},
                             {4001, 3001, 768},
                             {999, 777, 200},
                             {1003, 805, 100},
                             {1535, 1151, 767}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " in " + std::to_string(bound));
    test_support::make_jpeg(at("s.jpg"), w, h);
    // The expected size is built from the same factor that the extraction should choose, and that
    // factor has its own test above.
    const int s = jpeg_shrink_factor(w, h, bound);
    VipsImage* img = nullptr;
    ASSERT_EQ(vips_jpegload(at("s.jpg").c_str(), &img, "shrink", s, nullptr), 0);
    EXPECT_EQ(img->Xsize, w / s);
    EXPECT_EQ(img->Ysize, h / s);
    g_object_unref(img);
    // Adding s - 1 before the division rounds up. With s = 8, 1003×805 becomes 126×101 here, while
    // libvips reports 125×100 for the same load.
    auto expected = fit_size((w + s - 1) / s, (h + s - 1) / s, bound);
    auto jpeg = decode_base64_jpeg(extract(at("s.jpg"), bound).data);
    EXPECT_EQ(std::make_pair(jpeg.width, jpeg.height), expected);
  }
}

TEST_F(ExtractTest, ImagePayloads) {
  // The upper-case extension also checks that the type is recognised whatever its case.
  test_support::make_jpeg(at("big.JPG"), 4000, 3000);
  test_support::make_jpeg(at("tall.jpeg"), 3000, 4000);
  test_support::make_png(at("small.png"), 500, 300, false);
  test_support::make_png(at("alpha.png"), 3000, 2000, true);
  struct Case {
    std::string file;
    int max_px;
    int w, h;
  };
  const Case cases[] = {{"big.JPG", 768, 768, 576},
                        {"tall.jpeg", 768, 576, 768},
                        {"small.png", 768, 500, 300},
                        {"alpha.png", 512, 512, 341}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Payload p = extract(at(c.file), c.max_px, 80);
    EXPECT_EQ(p.kind, "image");
    // The base64 must be one unbroken line, without the line breaks that MIME encoders insert.
    EXPECT_EQ(p.data.find_first_of("\r\n"), std::string::npos);
    auto jpeg = decode_base64_jpeg(p.data);
    EXPECT_EQ(jpeg.width, c.w);
    EXPECT_EQ(jpeg.height, c.h);
    // JPEG has no alpha channel, so even alpha.png must arrive with three bands.
    EXPECT_EQ(jpeg.bands, 3);
    EXPECT_FALSE(jpeg.progressive);
    EXPECT_FALSE(jpeg.has_exif);
  }
  // Transparent pixels keep their colour: nothing is composited onto white.
  auto alpha = decode_base64_jpeg(extract(at("alpha.png"), 512, 95).data);
  // This is row 100, column 50, in rows of 512 pixels with 3 bytes each, so index (100 × 512 + 50)
  // × 3 = 153750 is its red value. Blending with white would have raised the green value next to
  // it. The wide limits leave room for JPEG loss.
  const unsigned char* left = &alpha.pixels[(100 * 512 + 50) * 3];
  EXPECT_GT(left[0], 150);
  EXPECT_LT(left[1], 80);
}

TEST_F(ExtractTest, GeneralPathIgnoresExifOrientation) {
  // Orientation 6 asks for a quarter turn. Had it been applied, the payload would be 384×768; the
  // expected 768×384 shows the pixels as they are stored.
  test_support::make_jpeg(at("rotated.jpg"), 800, 400, 6);
  auto jpeg = decode_base64_jpeg(extract(at("rotated.jpg"), 768).data);
  EXPECT_EQ(jpeg.width, 768);
  EXPECT_EQ(jpeg.height, 384);
}

TEST_F(ExtractTest, HeicIsSentUpright) {
  // The test needs both a native decoder and a way to write a HEIC file, and is skipped if either
  // is lacking.
  if (!native::available() || !test_support::make_heic(at("phone.heic"), 128, 64, 6)) {
    GTEST_SKIP() << "no HEIF support";
  }
  // The bound applies to the upright image: 128×64 turned is 64×128, and fitted into 32 that is
  // 16×32.
  auto decoded = native::decode(at("phone.heic"), 32);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 16);
  EXPECT_EQ(decoded->height, 32);
  auto jpeg = decode_base64_jpeg(extract(at("phone.heic"), 768).data);
  EXPECT_EQ(jpeg.width, 64);
  EXPECT_EQ(jpeg.height, 128);
  // Rotated 90° clockwise, the red left half is now on top.
  const unsigned char* top = &jpeg.pixels[(10 * 64 + 32) * 3];
  const unsigned char* bottom = &jpeg.pixels[(118 * 64 + 32) * 3];
  EXPECT_GT(top[0], top[2]);
  EXPECT_GT(bottom[2], bottom[0]);
  write_text(at("not-really.heic"), "plain text");
  // The native decoder reports unreadable content with an empty result and does not throw.
  EXPECT_FALSE(native::decode(at("not-really.heic"), 100));
}

TEST_F(ExtractTest, TextFiles) {
  write_text(at("empty.txt"), "");
  // A file with nothing but whitespace gets the same error as one of zero bytes.
  write_text(at("blank.md"), " \n\r\n\t ");
  std::string long_text;
  // One-byte and two-byte characters alternate so that a limit counted in bytes would show: it
  // would keep 4000 bytes instead of the 6000 expected below.
  for (int i = 0; i < 10000; ++i) {
    long_text += (i % 2) ? "\u00e9" : "a";
  }
  write_text(at("long.txt"), long_text);
  // The "d" is a separate string because a hex escape takes in every hex digit that follows, and
  // would read it as part of \xff. CRLF and a lone CR both become LF, and the invalid byte becomes
  // U+FFFD.
  write_text(at("mixed.csv"), std::string("a\r\nb\rc\xff") + "d");
  EXPECT_EQ(error_of(at("empty.txt")), "unsupported: empty.txt: file is empty");
  EXPECT_EQ(error_of(at("blank.md")), "unsupported: blank.md: file is empty");
  Payload p = extract(at("long.txt"));
  EXPECT_EQ(p.kind, "text");
  EXPECT_EQ(p.data, long_text.substr(0, 6000)); // 2000 × "a" + 2000 × "é" (2 bytes)
  EXPECT_EQ(extract(at("mixed.csv")).data, "a\nb\nc\uFFFDd");
}

TEST_F(ExtractTest, UnsupportedTypes) {
  // The content plays no part: the name alone decides, and the error quotes the extension, empty
  // for README.
  for (const char* name : {"notes.doc", "movie.mov", "README"}) {
    write_text(at(name), "x");
  }
  EXPECT_EQ(error_of(at("notes.doc")), "unsupported: notes.doc: unsupported file type '.doc'");
  EXPECT_EQ(error_of(at("movie.mov")), "unsupported: movie.mov: unsupported file type '.mov'");
  EXPECT_EQ(error_of(at("README")), "unsupported: README: unsupported file type ''");
}

TEST_F(ExtractTest, PdfTextOrRendering) {
  // Lines of 80: 100 letters read as 80 + LF + 20 = 101 characters, 99 as 100.
  test_support::make_pdf(at("text.pdf"), std::string(300, 'w') + " invoice");
  test_support::make_pdf(at("101.pdf"), std::string(100, 'x'));
  test_support::make_pdf(at("100.pdf"), std::string(99, 'x'));
  // Confirms that the two files sit on either side of the limit. Trimmed text of 101 characters is
  // sent as text, while 100 is still taken for a scan and rendered.
  ASSERT_EQ(quillet::util::length(quillet::util::trim(pdf_first_page_text(at("101.pdf")))), 101u);
  ASSERT_EQ(quillet::util::length(quillet::util::trim(pdf_first_page_text(at("100.pdf")))), 100u);
  Payload text = extract(at("text.pdf"));
  EXPECT_EQ(text.kind, "text");
  EXPECT_NE(text.data.find("invoice"), std::string::npos);
  EXPECT_EQ(extract(at("101.pdf")).kind, "text");
  Payload scan = extract(at("100.pdf"));
  ASSERT_EQ(scan.kind, "image");
  // US Letter at 144 dpi is 1224 × 1584, fitted into 768.
  auto jpeg = decode_base64_jpeg(scan.data);
  // 1224 × 768 / 1584 = 593.45, rounded to the nearest pixel.
  EXPECT_EQ(jpeg.width, 593);
  EXPECT_EQ(jpeg.height, 768);
  // Rendered on white.
  EXPECT_GT(jpeg.pixels[(700 * 593 + 580) * 3], 240);
}

TEST_F(ExtractTest, OfficeFiles) {
  test_support::make_zip(
      at("letter.docx"),
      {{"word/document.xml", test_support::docx_document({"Dear Sir,", "  ", "Invoice 42"})}});
  std::vector<std::pair<std::string, std::string>> slides;
  // Twelve slides show both rules at once: slides are taken in string order of their names, so 10
  // to 12 come before 2, and only the first ten are read, which leaves out 8 and 9.
  for (int i = 1; i <= 12; ++i) {
    slides.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml",
                        test_support::pptx_slide({"Slide " + std::to_string(i)}));
  }
  // This member lies under the slides folder but is not a slide, and must not appear in the text
  // or count towards the ten.
  slides.emplace_back("ppt/slides/_rels/slide1.xml.rels", "<x/>");
  test_support::make_zip(at("deck.pptx"), slides);
  // The sheet with an empty name and the shared string of one space are both left out of the
  // expected text.
  test_support::make_zip(
      at("book.xlsx"),
      {{"xl/workbook.xml",
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets>)"
        R"(<sheet name="Q1"/><sheet name=""/><sheet name="Q2"/></sheets></workbook>)"},
       {"xl/sharedStrings.xml",
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<si><t>Total</t></si><si><t> </t></si><si><t>Net</t></si></sst>)"}});
  test_support::make_zip(at("nodoc.docx"), {{"word/other.xml", "<x/>"}});
  test_support::make_zip(at("broken.docx"), {{"word/document.xml", "<w:document"}});
  // The length is passed explicitly, and the zeros are appended as a counted string, because a C
  // string would end at the first zero byte. The content is no zip, so the .docx name does not
  // help it.
  write_text(at("old.docx"),
             std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));

  EXPECT_EQ(extract(at("letter.docx")).data, "Dear Sir,\nInvoice 42");
  EXPECT_EQ(extract(at("deck.pptx")).data,
            "Slide 1\nSlide 10\nSlide 11\nSlide 12\nSlide 2\nSlide 3\nSlide 4\nSlide 5\nSlide 6\n"
            "Slide 7");
  EXPECT_EQ(extract(at("book.xlsx")).data, "Sheets: Q1, Q2\nTotal\nNet");
  EXPECT_EQ(error_of(at("nodoc.docx")), "unsupported: nodoc.docx: no readable text found");
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason in the
  // brackets is left open.
  EXPECT_EQ(error_of(at("broken.docx"))
                .rfind("unsupported: broken.docx: not a readable Office file (", 0),
            0u);
  EXPECT_EQ(
      error_of(at("old.docx")).rfind("unsupported: old.docx: not a readable Office file (", 0), 0u);
}

TEST(XmlParagraphs, NestedAndNamespaced) {
  const std::string xml =
      R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>outer </w:t></w:r>)"
      R"(<w:txbx><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:txbx><w:r><w:t>end</w:t></w:r></w:p>)"
      R"(<p><t>no namespace</t></p></w:body></w:document>)";
  // A nested paragraph counts twice: its text is part of the outer one and it is also listed by
  // itself. The order follows the opening tags, so the outer one comes first although it closes
  // last. Elements without the namespace are ignored.
  EXPECT_EQ(xml_paragraphs(xml), (std::vector<std::string>{"outer innerend", "inner"}));
  EXPECT_THROW(xml_paragraphs("<a><b></a>"), std::runtime_error);
}

TEST_F(ExtractTest, Emails) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // The four headers always appear in the same order, with an empty value when missing. Blanks
  // between adjacent encoded words vanish, and an underscore in the second word supplies the
  // space. In a related message the start parameter picks the part, not its position. An empty
  // body still adds a line break after the subject, whereas a message with no text part adds none.
  const std::vector<Case> cases = {
      {"plain",
       "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nDate: Mon, 1 Jan 2024 10:00:00 "
       "+0000\r\n"
       "Subject: Hello\r\n\r\nBody line\r\n",
       "From: Ann <ann@example.com>\nTo: bob@example.com\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n"
       "Subject: Hello\nBody line\n"},
      {"subject only", "Subject: Hi\n\n", "From: \nTo: \nDate: \nSubject: Hi\n"},
      {"encoded words and folding",
       "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n =?ISO-8859-1?Q?_Caf=E9?=\nFrom: x@y\n\nok\n",
       "From: x@y\nTo: \nDate: \nSubject: Grüße Café\nok\n"},
      {"html only", "Subject: H\nContent-Type: text/html; charset=utf-8\n\n<p>Hi</p>\n",
       "From: \nTo: \nDate: \nSubject: H\n<p>Hi</p>\n"},
      {"alternative prefers plain",
       "Subject: A\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=XX\n\n--XX\n"
       "Content-Type: text/html\n\n<b>html</b>\n--XX\nContent-Type: text/plain\n\nplain "
       "text\n--XX--\n",
       "From: \nTo: \nDate: \nSubject: A\nplain text"},
      {"related start part",
       "Subject: R\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=RR; "
       "start=\"<two@x>\"\n\n"
       "--RR\nContent-Type: text/plain\nContent-ID: <one@x>\n\nnot the start\n--RR\n"
       "Content-Type: text/html\nContent-ID: <two@x>\n\n<i>start</i>\n--RR--\n",
       "From: \nTo: \nDate: \nSubject: R\n<i>start</i>"},
      {"latin-1 quoted-printable body",
       "Subject: L\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
       "quoted-printable\n\nCaf=E9 cr=E8me\n",
       "From: \nTo: \nDate: \nSubject: L\nCafé crème\n"},
      {"attachment skipped",
       "Subject: At\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=MM\n\n--MM\n"
       "Content-Type: text/plain\nContent-Disposition: attachment; "
       "filename=a.txt\n\nattached\n--MM--\n",
       "From: \nTo: \nDate: \nSubject: At"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so each extraction has to follow its own write.
    write_text(at("m.eml"), c.message);
    Payload p = extract(at("m.eml"));
    EXPECT_EQ(p.kind, "text");
    EXPECT_EQ(p.data, c.expected);
  }
}

// The text read without the model: what a keyword search looks into.
TEST_F(ExtractTest, TextWithoutTheModel) {
  write_text(at("note.md"), "# Rent\r\npaid");
  test_support::make_zip(
      at("letter.docx"),
      {{"word/document.xml", test_support::docx_document({"Dear Sir,", "Invoice 42"})}});
  write_text(at("m.eml"), "From: a@b.c\nSubject: Hello\n\nBody text\n");
  test_support::make_pdf(at("short.pdf"), "Receipt"); // a text layer of any length counts
  test_support::make_pdf(at("scan.pdf"), "");
  test_support::make_jpeg(at("photo.jpg"), 32, 32);
  write_text(at("empty.pdf"), "");
  write_text(at("program.exe"), "MZ");
  struct Case {
    const char* file;
    std::optional<std::string> text;
  };
  // No value means there is no text to look into: a page without a text layer, a photo, or an
  // unsupported type. An empty PDF gives an empty string, where extract() would throw.
  const Case cases[] = {
      {"note.md", "# Rent\npaid"},
      {"letter.docx", "Dear Sir,\nInvoice 42"},
      {"m.eml", "From: a@b.c\nTo: \nDate: \nSubject: Hello\nBody text"},
      {"short.pdf", "Receipt"},
      {"scan.pdf", std::nullopt},
      {"photo.jpg", std::nullopt},
      {"empty.pdf", ""},
      {"program.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::optional<std::string> text = extract_text(at(c.file));
    // The comparison ignores outer whitespace, so a trailing line break left by a reader does not
    // matter.
    if (text) {
      *text = util::trim(*text);
    }
    EXPECT_EQ(text, c.text);
  }
  write_text(at("broken.docx"), "not a zip");
  // A damaged Office file throws, so it can be told apart from a file that simply has no text.
  EXPECT_THROW(extract_text(at("broken.docx")), UnsupportedFileError);
}

TEST_F(ExtractTest, BadInputFailsCleanly) {
  test_support::make_jpeg(at("whole.jpg"), 1600, 1200);
  std::string jpeg = test_support::read_text(at("whole.jpg"));
  // The header survives and the pixel data ends early, so the decoder must report an error instead
  // of returning half a picture.
  write_text(at("truncated.jpg"), jpeg.substr(0, jpeg.size() / 2));
  test_support::make_png(at("good.png"), 64, 64, false);
  std::string png = test_support::read_text(at("good.png"));
  // XOR with a nonzero value is certain to change the byte, so the PNG's stored checksum no longer
  // fits its data.
  png[png.size() / 2] ^= 0x5A;
  write_text(at("badcrc.png"), png);
  write_text(at("zero.jpg"), "");
  // One byte over the cap is enough to be refused. The spaces compress so well that the zip itself
  // stays small.
  test_support::make_zip(at("bomb.docx"),
                         {{"word/document.xml", std::string(OFFICE_MEMBER_CAP + 1, ' ')}});
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)";
  laughs += R"(<!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)";
  // Each level repeats the one below ten times. Fully expanded, &lol9; would be 10^9 copies of
  // "lol", about 3 GB, from a document of a few hundred bytes.
  for (int i = 2; i <= 9; ++i) {
    std::string e = "&lol" + std::to_string(i - 1) + ";";
    std::string body;
    for (int k = 0; k < 10; ++k) {
      body += e;
    }
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + body + "\">";
  }
  laughs += R"(]><w:document xmlns:w="urn:w"><w:p><w:t>&lol9;</w:t></w:p></w:document>)";
  test_support::make_zip(at("laughs.docx"), {{"word/document.xml", laughs}});
  test_support::make_pdf(at("good.pdf"), std::string(200, 'z'));
  std::string pdf = test_support::read_text(at("good.pdf"));
  // A PDF keeps its trailer at the end, so cutting off the last third removes it.
  pdf.resize(pdf.size() * 2 / 3);
  write_text(at("broken.pdf"), pdf);
  write_text(at("protected.pdf"), "%PDF-1.4\ngarbage without any objects\n%%EOF\n");

  struct Case {
    const char* file;
    const char* starts_with;
  };
  // The prefix also fixes the kind of exception: broken images and PDFs raise a general error,
  // while empty files and unreadable Office files raise UnsupportedFileError.
  const Case cases[] = {
      {"truncated.jpg", "error: "},
      {"badcrc.png", "error: "},
      // No bytes at all: nothing to name it by, whatever the type.
      {"zero.jpg", "unsupported: zero.jpg: file is empty"},
      {"bomb.docx",
       "unsupported: bomb.docx: not a readable Office file (word/document.xml is larger"},
      {"laughs.docx", "unsupported: laughs.docx: "},
      {"broken.pdf", "error: broken.pdf: "},
      {"protected.pdf", "error: protected.pdf: "},
      {"missing.png", "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string err = error_of(at(c.file));
    EXPECT_EQ(err.rfind(c.starts_with, 0), 0u) << err;
  }

  // A text file of 1 GB (sparse): only its start is read.
  int fd = ::open(at("huge.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(::write(fd, "start", 5), 5);
  ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
  ::close(fd);
  Payload huge = extract(at("huge.txt"));
  // Only 5 bytes were written, so the other 3995 characters come from the zeros of the hole. The
  // limit ends the read, not the end of the text.
  EXPECT_EQ(quillet::util::length(huge.data), 4000u);

  // An e-mail with a 10 MB attachment and no text part yields its headers.
  std::string big =
      "Subject: Big\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=BB\n\n"
      "--BB\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=x.bin\n\n";
  // 76 is the longest base64 line MIME allows and a multiple of 4, so every line decodes without
  // padding. The loop writes 10485760 / 76 = 137970 of them.
  std::string line(76, 'A');
  for (int i = 0; i < (10 << 20) / 76; ++i) {
    big += line + "\n";
  }
  big += "--BB--\n";
  write_text(at("big.eml"), big);
  EXPECT_EQ(extract(at("big.eml")).data, "From: \nTo: \nDate: \nSubject: Big");
}

} // namespace
} // namespace quillet::extract
