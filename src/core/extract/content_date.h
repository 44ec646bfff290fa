#pragma once
// The date a file itself carries: when a photo was taken, a message sent, a
// PDF or an Office document created.

#include <optional>
#include <string>

namespace quillet::extract {

// Where a content date was read.
enum class DateOrigin {
  PhotoTaken,      // EXIF DateTimeOriginal of a JPEG, HEIF, TIFF, PNG or WebP
  MessageSent,     // the Date: header of an e-mail
  PdfCreated,      // the creation date of a PDF's document information
  DocumentCreated, // dcterms:created of an Office file's docProps/core.xml
};

struct ContentDate {
  double seconds = 0; // since the epoch
  DateOrigin origin = DateOrigin::PhotoTaken;
};

// The earliest date a file's own date may give: older ones are taken for
// unset clocks and placeholders.
inline constexpr double EARLIEST_CONTENT_DATE = 315532800.0; // 1980-01-01T00:00:00Z

// The date the file at `path` carries, read from its metadata only, by its
// extension; nullopt when it has none, the file cannot be read, or the date
// is before 1980 or later than now. Reads a few kilobytes; never throws;
// thread-safe.
std::optional<ContentDate> content_date(const std::string& path);

// The parsers behind content_date, each nullopt for text it cannot read.
// "YYYY:MM:DD HH:MM:SS" (EXIF, local time; libvips may add a description).
std::optional<double> parse_exif_date(const std::string& text);
// W3C date-time: "YYYY-MM-DD", optionally "THH:MM[:SS[.f]]" and "Z" or
// "±HH:MM"; without a zone, local time.
std::optional<double> parse_w3c_date(const std::string& text);

} // namespace quillet::extract
