/*
 * Finds the date a file carries in its own metadata. content_date picks one reader by extension:
 * vips for photos, a header scan for e-mails, poppler for PDFs, libzip and libxml2 for Office
 * files. The photo and Office readers pass the text they find to the two parsers at the end, which
 * share the range checks and calendar conversion in local_time. A reader that finds nothing usable
 * returns nullopt, and exceptions it catches are logged at debug level. Whatever a reader finds
 * must still pass the plausibility window in content_date.
 */
#include "core/extract/content_date.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poppler/cpp/poppler-document.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/extract/extensions.h"
#include "core/extract/extract_guard.h"
#include "core/extract/image_codec.h"
#include "core/extract/vips_image.h"
#include "core/util/log.h"

namespace quillet::extract {

namespace {

auto log() {
  return util::logger("extract");
}

// The headers of a message are read up to here: a Date: further down is
// not a header.
constexpr std::size_t EMAIL_HEADER_CAP = 256u << 10;
// docProps/core.xml is a few hundred bytes; anything far larger is not one.
constexpr zip_uint64_t CORE_XML_CAP = 1u << 20;
// A W3C date-time is some thirty characters; a longer text is not read.
constexpr std::size_t CREATED_TEXT_CAP = 256;

// Both ends are inclusive. A clock that started at the epoch gives 0, which is below 315532800 and
// so is dropped, as is a date later than this computer's clock.
bool plausible(double seconds) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds >= EARLIEST_CONTENT_DATE && seconds <= now;
}

bool in_range(int v, int lo, int hi) {
  return v >= lo && v <= hi;
}

// A calendar date and time as the C library takes it.
std::tm broken_down(int y, int mo, int d, int h, int mi, int s) {
  // The C library counts years from 1900 and months from 0, so 2024-05-06 becomes tm_year 124 and
  // tm_mon 4.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return tm;
}

// Reads the fields as wall-clock time in this computer's zone. Second 60 is let through for leap
// seconds; mktime carries it into the next minute.
std::optional<double> local_time(int y, int mo, int d, int h, int mi, int s) {
  if (!in_range(y, 1, 9999) || !in_range(mo, 1, 12) || !in_range(d, 1, 31) || !in_range(h, 0, 23) ||
      !in_range(mi, 0, 59) || !in_range(s, 0, 60)) {
    return std::nullopt;
  }
  std::tm tm = broken_down(y, mo, d, h, mi, s);
  // A negative value makes mktime work out whether daylight saving applied on that date. Leaving
  // the 0 from broken_down would state that it did not, and shift summer times by the saving.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1, which is also the last second of 1969. Nothing is lost by
  // refusing it, as content_date drops dates before 1980 anyway.
  if (t == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<double>(t);
}

std::optional<ContentDate> photo_date(const std::string& path) {
  ensure_vips();
  try {
    const OpenedFile file(path);
    // The header only: no pixel is decoded for a date.
    const CheckedHeader header = open_checked_header(file, path, VIPS_ACCESS_SEQUENTIAL);
    const char* text = nullptr;
    // A type of 0 means the field is absent, so the string is only asked for when it exists. The
    // text belongs to the image, so it must be parsed while header is alive.
    if (vips_image_get_typeof(header.image.get(), "exif-ifd2-DateTimeOriginal") == 0 ||
        vips_image_get_string(header.image.get(), "exif-ifd2-DateTimeOriginal", &text) != 0 ||
        !text) {
      vips_error_clear();
      return std::nullopt;
    }
    if (auto t = parse_exif_date(text)) {
      return ContentDate{*t, DateOrigin::PhotoTaken};
    }
  } catch (const std::exception& e) {
    log()->debug("no photo date for {}: {}", path, e.what());
  }
  // libvips collects its messages in an error buffer that outlives the call. It is emptied here so
  // that a later failure does not report this file's leftovers.
  vips_error_clear();
  return std::nullopt;
}

// The value of the first Date: header, unfolded; "" when there is none.
std::string date_header(const std::string& head) {
  // Walks line by line with at on the start of a line, so "Date:" matches only at a line's
  // beginning and in any letter case. Stopping at the empty line keeps a "Date:" quoted in the
  // body from being taken.
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) {
      end = head.size();
    }
    std::string line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty()) {
      return {}; // the headers end at the first empty line
    }
    if (line.size() >= 5 && g_ascii_strncasecmp(line.c_str(), "Date:", 5) == 0) {
      std::string value = line.substr(5);
      // Folded continuation lines start with white space.
      for (std::size_t next = end + 1;
           next < head.size() && (head[next] == ' ' || head[next] == '\t');) {
        std::size_t stop = head.find('\n', next);
        if (stop == std::string::npos) {
          stop = head.size();
        }
        std::string more = head.substr(next, stop - next);
        if (!more.empty() && more.back() == '\r') {
          more.pop_back();
        }
        // The line break becomes one space and the continuation keeps its own indentation, so
        // "Date: Mon," followed by " 6 May 2024" is joined with two spaces between the parts.
        value += " " + more;
        next = stop + 1;
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

std::optional<ContentDate> message_date(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  std::string head;
  try {
    const OpenedFile file(path);
    head.resize(EMAIL_HEADER_CAP);
    std::size_t got = 0;
    // pread may return less than was asked for, so it is repeated at the advancing offset. End of
    // file and a read error both end the loop, and the bytes read so far are still searched.
    while (got < head.size()) {
      const ssize_t n =
          ::pread(file.fd(), head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
  } catch (const std::exception& e) {
    log()->debug("no message date for {}: {}", path, e.what());
    return std::nullopt;
  }
  const std::string value = date_header(head);
  if (value.empty()) {
    return std::nullopt;
  }
  g_autoptr(GDateTime) parsed = g_mime_utils_header_decode_date(value.c_str());
  if (!parsed) {
    return std::nullopt;
  }
  // The parsed value has its zone applied already; the Unix time is the same instant whatever this
  // computer's zone is.
  return ContentDate{static_cast<double>(g_date_time_to_unix(parsed)), DateOrigin::MessageSent};
}

std::optional<ContentDate> pdf_date(const std::string& path) {
  try {
    const OpenedFile file(path);
    // poppler opens the file through the descriptor that OpenedFile has checked, not through the
    // path again. file is declared first, so it outlives doc.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file.proc_path()));
    if (!doc || doc->is_locked()) {
      return std::nullopt;
    }
    const std::time_t t = doc->info_date_t("CreationDate");
    // poppler gives -1 when there is no readable date; 0 is treated as missing too.
    if (t == static_cast<std::time_t>(-1) || t == 0) {
      return std::nullopt;
    }
    return ContentDate{static_cast<double>(t), DateOrigin::PdfCreated};
  } catch (const std::exception& e) {
    log()->debug("no PDF date for {}: {}", path, e.what());
  }
  return std::nullopt;
}

std::optional<ContentDate> office_date(const std::string& path) {
  std::string xml;
  try {
    const OpenedFile file(path);
    int error = 0;
    // Declared after file, so the archive is closed before the descriptor its path refers to.
    std::unique_ptr<zip_t, int (*)(zip_t*)> archive(
        zip_open(file.proc_path().c_str(), ZIP_RDONLY, &error), zip_close);
    if (!archive) {
      return std::nullopt;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // st.size is the uncompressed size, and the valid bit says whether it was filled in. The cap
    // limits the buffer allocated below and keeps the later cast to int for xmlReadMemory in
    // range.
    if (zip_stat(archive.get(), "docProps/core.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > CORE_XML_CAP) {
      return std::nullopt;
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(
        zip_fopen(archive.get(), "docProps/core.xml", 0), zip_fclose);
    if (!member) {
      return std::nullopt;
    }
    xml.resize(static_cast<std::size_t>(st.size));
    const zip_int64_t n = zip_fread(member.get(), xml.data(), xml.size());
    if (n < 0) {
      return std::nullopt;
    }
    // The read can deliver fewer bytes than the entry declares; the rest of the buffer must not
    // reach the parser as zero bytes.
    xml.resize(static_cast<std::size_t>(n));
  } catch (const std::exception& e) {
    log()->debug("no document date for {}: {}", path, e.what());
    return std::nullopt;
  }
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "core.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) {
    return std::nullopt;
  }
  // Office never writes a DTD into core.xml. One that declares entities
  // could make a few hundred bytes of text expand to gigabytes; it is refused.
  if (doc->intSubset || doc->extSubset) {
    log()->debug("no document date for {}: its core.xml declares a DTD", path);
    return std::nullopt;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  for (const xmlNode* n = root ? root->children : nullptr; n; n = n->next) {
    // Matching the namespace address instead of a prefix accepts the element under whatever prefix
    // the file binds to it. The first match decides: if its text cannot be parsed, no later
    // element is tried.
    if (n->type != XML_ELEMENT_NODE || !n->ns || !n->ns->href ||
        xmlStrcmp(n->name, BAD_CAST "created") != 0 ||
        xmlStrcmp(n->ns->href, BAD_CAST "http://purl.org/dc/terms/") != 0) {
      continue;
    }
    // The element's own text only: nothing inside another element or behind
    // an entity reference is read.
    std::string text;
    for (const xmlNode* part = n->children; part; part = part->next) {
      if ((part->type == XML_TEXT_NODE || part->type == XML_CDATA_SECTION_NODE) && part->content) {
        text += reinterpret_cast<const char*>(part->content);
        if (text.size() > CREATED_TEXT_CAP) {
          return std::nullopt;
        }
      }
    }
    if (auto t = parse_w3c_date(text)) {
      return ContentDate{*t, DateOrigin::DocumentCreated};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace

std::optional<double> parse_exif_date(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Takes up a seventh character, so text after the seconds makes sscanf return 7 instead of 6;
  // both counts are accepted. Six zeros also scan, and local_time then refuses them for year 0.
  char tail = 0;
  // Blank or zeroed fields ("0000:00:00 00:00:00") are the camera's "unknown".
  if (std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) < 6) {
    return std::nullopt;
  }
  return local_time(y, mo, d, h, mi, s);
}

std::optional<double> parse_w3c_date(const std::string& raw) {
  const std::string text = [&] {
    std::size_t a = raw.find_first_not_of(" \t\r\n");
    std::size_t b = raw.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : raw.substr(a, b - a + 1);
  }();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  // %n stores how many characters were consumed and is not counted in the result. Demanding 10
  // refuses short fields: "2024-5-06" scans three numbers but uses only 9.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) < 3 || used != 10) {
    return std::nullopt;
  }
  // at marks the first unread character. In "2024-05-06T10:30:15.25+02:00" it goes from 10 to 16
  // after the minutes, 19 after the seconds and 22 after the fraction, which is skipped and not
  // added to the result.
  std::size_t at = 10;
  if (at < text.size()) {
    if (text[at] != 'T' || std::sscanf(text.c_str() + at, "T%2d:%2d%n", &h, &mi, &used) < 2) {
      return std::nullopt;
    }
    at += static_cast<std::size_t>(used);
    if (at < text.size() && text[at] == ':') {
      if (std::sscanf(text.c_str() + at, ":%2d%n", &s, &used) < 1) {
        return std::nullopt;
      }
      at += static_cast<std::size_t>(used);
      if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          ++at;
        }
      }
    }
  }
  // Does two jobs: it checks the field ranges for both forms, and its value is the answer when no
  // zone follows. A bare date thus means local midnight.
  auto local = local_time(y, mo, d, h, mi, s);
  if (!local || at >= text.size()) {
    return local;
  }
  // A zone: the instant is fixed, whatever this computer's zone is.
  int offset = 0;
  if (text.substr(at) == "Z") {
    offset = 0;
  } else {
    int oh = 0, om = 0;
    if ((text[at] != '+' && text[at] != '-') ||
        std::sscanf(text.c_str() + at + 1, "%2d:%2d%n", &oh, &om, &used) < 2 ||
        at + 1 + static_cast<std::size_t>(used) != text.size() || !in_range(oh, 0, 23) ||
        !in_range(om, 0, 59)) {
      return std::nullopt;
    }
    offset = (text[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  std::tm tm = broken_down(y, mo, d, h, mi, s);
  // timegm reads the fields as UTC, so the offset is taken away: 10:30 at +02:00 loses 7200
  // seconds and gives 08:30 UTC, while a negative offset adds time.
  return static_cast<double>(::timegm(&tm) - offset);
}

std::optional<ContentDate> content_date(const std::string& path) {
  const std::string ext = file_extension(path);
  // Stays empty for an extension in none of the four sets, and the file is then not opened at all.
  std::optional<ContentDate> found;
  if (IMAGE_EXTS.count(ext)) {
    found = photo_date(path);
  } else if (EMAIL_EXTS.count(ext)) {
    found = message_date(path);
  } else if (PDF_EXTS.count(ext)) {
    found = pdf_date(path);
  } else if (OFFICE_EXTS.count(ext)) {
    found = office_date(path);
  }
  if (found && !plausible(found->seconds)) {
    return std::nullopt;
  }
  return found;
}

} // namespace quillet::extract
