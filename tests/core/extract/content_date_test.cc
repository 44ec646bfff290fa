/*
 * Checks that the dates stored inside photos, e-mails, PDFs and docx files are found, and that a
 * file without a usable one yields an empty result. The helpers build small files by hand under
 * the test's home folder, so that every byte holding a date is known. The tests pass these files
 * to content_date() and compare its seconds and origin with a table. One more test runs the
 * extraction child on an entity bomb to measure time and memory, and the last calls the EXIF and
 * W3C parsers directly on strings.
 */
#include "core/extract/content_date.h"

#include <chrono>
#include <ctime>
#include <iostream>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/extract/image_codec.h"
#include "support/child_run.h"
#include "support/fixtures.h"
#include "support/hostile_files.h"
#include "support/temp_home.h"

namespace quillet::extract {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Seconds of a local date and time, as a camera's clock writes them.
double local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so May 2019 is stored as 119 and 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether summer time applies on that date. With 0, a
  // summer date would come out an hour off in zones that observe it.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// A JPEG whose EXIF says it was taken at `taken` ("YYYY:MM:DD HH:MM:SS").
void make_photo(const fs::path& path, const std::string& taken) {
  test_support::make_jpeg(path, 16, 12, 6); // an orientation keeps the EXIF block
  ensure_vips();
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  VipsImage* copy = nullptr;
  // Metadata is set on a copy because libvips may share the loaded image with other users. The
  // ASSERT macros only leave this helper, and the calling test goes on.
  ASSERT_EQ(vips_copy(image, &copy, nullptr), 0);
  vips_image_set_string(copy, "exif-ifd2-DateTimeOriginal", taken.c_str());
  // libvips reads pixels lazily, so the source file is still needed while the JPEG is saved. The
  // result therefore goes to a second name and replaces the original only after both images are
  // released.
  const fs::path dated = path.string() + ".tmp.jpg";
  ASSERT_EQ(vips_jpegsave(copy, dated.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(copy);
  g_object_unref(image);
  fs::rename(dated, path);
}

// A one-page PDF written by hand, with `info` as its document information
// dictionary's entries (none when empty).
void make_dated_pdf(const fs::path& path, const std::string& info) {
  // The position in this list sets the object number: index 0 becomes object 1 and the information
  // dictionary becomes object 4. The references such as "2 0 R" and the trailer's "/Info 4 0 R"
  // rely on this order.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
      "<< " + info + " >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of "N 0
    // obj", as the cross-reference table requires.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 heads the list of free
  // objects. Four objects give "0 5".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the
    // letter n, and a two-byte line end, here a space and LF.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R /Info 4 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  write_text(path, pdf);
}

// An empty `created` leaves the element out altogether instead of writing an empty one. The text
// is inserted without escaping, which lets callers pass entity references or a CDATA section.
std::string core_xml(const std::string& created) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
         R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
         R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:title>Plan</dc:title>)" +
         (created.empty()
              ? std::string()
              : R"(<dcterms:created xsi:type="dcterms:W3CDTF">)" + created + "</dcterms:created>") +
         "</cp:coreProperties>";
}

void make_docx(const fs::path& path, const std::string& created, bool with_core = true) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"[Content_Types].xml", "<Types/>"},
      {"word/document.xml", test_support::docx_document({"Plan for the garden"})}};
  // Without this member the zip has no core properties at all, which is a different case from a
  // core.xml that lacks the created element.
  if (with_core) {
    members.emplace_back("docProps/core.xml", core_xml(created));
  }
  fs::create_directories(path.parent_path());
  test_support::make_zip(path, members);
}

// A docx whose core.xml is `core` as it stands.
void make_docx_with_core(const fs::path& path, const std::string& core) {
  fs::create_directories(path.parent_path());
  test_support::make_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"docProps/core.xml", core}});
}

// core.xml with a DTD declaring `entities` and `created` as the date's text.
std::string core_xml_with_dtd(const std::string& entities, const std::string& created) {
  const std::string plain = core_xml(created);
  // This must match the start of core_xml()'s result byte for byte, since its length decides where
  // the text is cut. The DOCTYPE has to stand between the XML declaration and the root element.
  const std::string prolog = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  return prolog + "<!DOCTYPE cp:coreProperties [" + entities + "]>" + plain.substr(prolog.size());
}

// `date_header` is spliced between two other headers, so it must be empty or end with its own
// CRLF. The body holds a line that looks like a date header: a reader that went on past the blank
// line would find 2001 in the undated message.
std::string message(const std::string& date_header) {
  return "From: Acme <billing@acme.example>\r\nSubject: Invoice\r\n" + date_header +
         "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nDate: Mon, 1 Jan 2001 "
         "00:00:00 +0000 is in the body, not a header.\r\n";
}

class ContentDateTest : public test_support::HomeTest {};

TEST_F(ContentDateTest, EachTypeWithAndWithoutItsDate) {
  const fs::path dir = home() / "files";
  make_photo(dir / "taken.jpg", "2019:05:12 14:33:10");
  test_support::make_jpeg(dir / "plain.jpg", 16, 12);
  make_photo(dir / "zeroed.jpg", "0000:00:00 00:00:00");
  // A date can be well formed and still be refused: 1975 here, 2100 in future.eml and 1970 in
  // epoch.docx are all expected to give nothing.
  make_photo(dir / "old.jpg", "1975:01:01 10:00:00");
  write_text(dir / "sent.eml", message("Date: Tue, 12 Mar 2024 10:00:00 +0000\r\n"));
  // A header line that starts with a space continues the one before. The +0100 offset makes this
  // moment an hour earlier than in sent.eml: 1710237600 - 3600 = 1710234000.
  write_text(dir / "folded.eml", message("Date: Tue, 12 Mar 2024\r\n 10:00:00 +0100\r\n"));
  write_text(dir / "undated.eml", message(""));
  write_text(dir / "future.eml", message("Date: Fri, 1 Jan 2100 10:00:00 +0000\r\n"));
  make_dated_pdf(dir / "created.pdf", "/Title (Plan) /CreationDate (D:20210304102030Z)");
  make_dated_pdf(dir / "undated.pdf", "/Title (Plan)");
  make_docx(dir / "created.docx", "2021-03-04T10:20:30Z");
  make_docx(dir / "no-created.docx", "");
  make_docx(dir / "no-core.docx", "", false);
  make_docx(dir / "epoch.docx", "1970-01-01T00:00:00Z");
  // The text would be a valid e-mail header, but a .txt file is not searched for a date.
  write_text(dir / "notes.txt", "Date: Tue, 12 Mar 2024 10:00:00 +0000");

  struct Case {
    const char* file;
    std::optional<double> seconds;
    DateOrigin origin;
  };
  // EXIF times carry no zone, so their expected value is computed in local time. The other dates
  // name their offset and have fixed values. missing.pdf is never created and must give an empty
  // result, not an exception.
  const Case cases[] = {
      {"taken.jpg", local(2019, 5, 12, 14, 33, 10), DateOrigin::PhotoTaken},
      {"plain.jpg", std::nullopt, {}},
      {"zeroed.jpg", std::nullopt, {}},
      {"old.jpg", std::nullopt, {}},
      {"sent.eml", 1710237600.0, DateOrigin::MessageSent},
      {"folded.eml", 1710234000.0, DateOrigin::MessageSent},
      {"undated.eml", std::nullopt, {}},
      {"future.eml", std::nullopt, {}},
      {"created.pdf", 1614853230.0, DateOrigin::PdfCreated},
      {"undated.pdf", std::nullopt, {}},
      {"created.docx", 1614853230.0, DateOrigin::DocumentCreated},
      {"no-created.docx", std::nullopt, {}},
      {"no-core.docx", std::nullopt, {}},
      {"epoch.docx", std::nullopt, {}},
      {"notes.txt", std::nullopt, {}},
      {"missing.pdf", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto found = content_date((dir / c.file).string());
    // This must be an ASSERT: once both sides agree, `c.seconds` is known to hold a value wherever
    // `found` does, and it can be dereferenced below.
    ASSERT_EQ(found.has_value(), c.seconds.has_value());
    if (found) {
      EXPECT_DOUBLE_EQ(found->seconds, *c.seconds);
      EXPECT_EQ(found->origin, c.origin);
    }
  }
}

// Entities in core.xml are never expanded: a core.xml with a DTD is refused,
// and the date is the element's own short text. A billion laughs ends in
// no date, quickly and in little memory (in a child, so that a runaway
// expansion ends there).
TEST_F(ContentDateTest, CorePropertiesWithEntitiesAreNotRead) {
  const fs::path dir = home() / "files";
  // Expanded, the entity would be a perfectly valid date, so an empty result shows that it was
  // not.
  make_docx_with_core(dir / "entity.docx",
                      core_xml_with_dtd(R"(<!ENTITY d "2021-03-04T10:20:30Z">)", "&d;"));
  // The date is plain text here and no entity is declared, so the DTD alone must cause the
  // refusal.
  make_docx_with_core(dir / "dtd.docx",
                      core_xml_with_dtd(R"(<!ELEMENT x ANY>)", "2021-03-04T10:20:30Z"));
  make_docx_with_core(dir / "laughs.docx",
                      core_xml_with_dtd(test_support::laughing_entities(), "&l10;"));
  // The W3C parser accepts surrounding blanks, as a later test shows, so it is the length of 320
  // characters that rules this date out.
  make_docx(dir / "padded.docx", std::string(300, ' ') + "2021-03-04T10:20:30Z");
  make_docx(dir / "cdata.docx", "<![CDATA[2021-03-04T10:20:30Z]]>");
  // The file itself must be tiny, so that any high memory use could only come from expansion.
  ASSERT_LT(fs::file_size(dir / "laughs.docx"), 2000u);
  struct Case {
    const char* file;
    bool dated;
  };
  const Case cases[] = {
      {"entity.docx", false}, {"dtd.docx", false},  {"laughs.docx", false},
      {"padded.docx", false}, {"cdata.docx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(content_date((dir / c.file).string()).has_value(), c.dated);
  }
  const test_support::ChildRun run =
      test_support::run_child(QUILLET_EXTRACT_CHILD, {"date", (dir / "laughs.docx").string()});
  EXPECT_TRUE(run.exited) << run.line;
  EXPECT_EQ(run.line, "none");
  EXPECT_LT(run.seconds, 5.0);
  // A negative peak means that nothing was measured, and it would otherwise pass the upper limit
  // below.
  EXPECT_GE(run.peak_rss_mb, 0) << "no peak reported";
  EXPECT_LT(run.peak_rss_mb, 200);
  std::cout << "laughs.docx: " << run.line << ", " << run.seconds << " s, " << run.peak_rss_mb
            << " MB peak\n";
}

TEST(ContentDateText, ExifAndW3cDates) {
  EXPECT_EQ(parse_exif_date("2019:05:12 14:33:10"), local(2019, 5, 12, 14, 33, 10));
  EXPECT_EQ(parse_exif_date("2019:05:12 14:33:10 (2019:05:12 14:33:10, ASCII, 20 components)"),
            local(2019, 5, 12, 14, 33, 10))
      << "libvips adds a description";
  // These are a blank template, the wrong separators, a thirteenth month and an unset clock.
  for (const char* bad : {"", "    :  :     :  :  ", "2019-05-12 14:33:10", "2019:13:12 14:33:10",
                          "0000:00:00 00:00:00"}) {
    EXPECT_FALSE(parse_exif_date(bad)) << bad;
  }
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // Fractions are dropped, missing seconds count as 0 (1614853230 - 30 = 1614853200), and
  // 11:20:30+01:00 and 05:20:30-05:00 are the same instant as 10:20:30Z. Without an offset the
  // time is local. An offset without its colon, or text after the Z, is refused.
  const Case cases[] = {
      {"2021-03-04T10:20:30Z", 1614853230.0},
      {"2021-03-04T10:20:30.123Z", 1614853230.0},
      {"2021-03-04T11:20:30+01:00", 1614853230.0},
      {"2021-03-04T05:20:30-05:00", 1614853230.0},
      {" 2021-03-04T10:20Z\n", 1614853200.0},
      {"2021-03-04", local(2021, 3, 4, 0, 0, 0)},
      {"2021-03-04T10:20:30", local(2021, 3, 4, 10, 20, 30)},
      {"2021-3-4", std::nullopt},
      {"2021-03-04 10:20:30", std::nullopt},
      {"2021-03-04T10:20:30+0100", std::nullopt},
      {"2021-03-04T10:20:30Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_w3c_date(c.text), c.seconds) << c.text;
  }
}

} // namespace
} // namespace quillet::extract
