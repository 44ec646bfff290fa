/*
 * Turns an e-mail file into a short text: four header lines, then one body part. email_text parses
 * a capped stretch of the file with GMime, reads the headers through header_value, and lets
 * find_body walk the part tree, first for plain text and then for HTML. decode_body then decodes
 * only as much of the chosen part as the snippet can use. The parts found are borrowed from the
 * parsed message, so it has to stay alive until the body is decoded. A guard, when given, can end
 * the work by throwing.
 */
#include "core/extract/email_text.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <vector>

#include <gmime/gmime.h>

#include "core/extract/extensions.h"
#include "core/extract/extract_guard.h"
#include "core/extract/gmime_ptr.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"

namespace quillet::extract {

namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// A missing header gives an empty string, the same as one with an empty value. If decoding yields
// nothing, the unfolded text is used as it stands.
std::string header_value(GMimeObject* message, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(message);
  GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
  if (!header) {
    return {};
  }
  const char* raw = g_mime_header_get_raw_value(header);
  if (!raw) {
    return {};
  }
  // Unfold, then decode encoded words.
  g_autofree gchar* unfolded = g_mime_utils_header_unfold(raw);
  g_autofree gchar* decoded = g_mime_utils_header_decode_text(nullptr, unfolded);
  return util::trim(util::sanitize_utf8(decoded ? decoded : unfolded));
}

bool is_attachment(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  return d && g_mime_content_disposition_is_attachment(d);
}

bool content_is(GMimeObject* part, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// Lets a Content-ID and a start parameter be compared whichever of them has brackets: "<a@b>" and
// "a@b" both become "a@b".
std::string strip_angles(std::string id) {
  if (!id.empty() && id.front() == '<') {
    id.erase(0, 1);
  }
  if (!id.empty() && id.back() == '>') {
    id.pop_back();
  }
  return id;
}

// Depth-first search for the first text/<subtype> body part.
GMimeObject* find_body(GMimeObject* part, const char* subtype) {
  // An attachment is skipped with everything beneath it. The null check also serves the recursive
  // calls, such as the one for a multipart/related that has no parts.
  if (!part || is_attachment(part)) {
    return nullptr;
  }
  if (GMIME_IS_MULTIPART(part)) {
    auto* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    if (content_is(part, "multipart", "related")) {
      GMimeObject* start = nullptr;
      const char* start_id =
          g_mime_content_type_get_parameter(g_mime_object_get_content_type(part), "start");
      if (start_id) {
        for (int i = 0; i < count && !start; ++i) {
          GMimeObject* sub = g_mime_multipart_get_part(multipart, i);
          const char* cid = g_mime_object_get_content_id(sub);
          if (cid && strip_angles(cid) == strip_angles(start_id)) {
            start = sub;
          }
        }
      }
      // Without a start parameter, or when no part has that id, the first part is the root.
      if (!start && count > 0) {
        start = g_mime_multipart_get_part(multipart, 0);
      }
      // The siblings are resources of the start part, so a text part among them is not taken for
      // the body, even if this search comes back empty.
      return find_body(start, subtype);
    }
    for (int i = 0; i < count; ++i) {
      if (GMimeObject* found = find_body(g_mime_multipart_get_part(multipart, i), subtype)) {
        return found;
      }
    }
    return nullptr;
  }
  // A message embedded without being marked as an attachment is searched as well, so a forwarded
  // mail can supply the body.
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    return inner ? find_body(g_mime_message_get_mime_part(inner), subtype) : nullptr;
  }
  if (GMIME_IS_TEXT_PART(part) && content_is(part, "text", subtype)) {
    return part;
  }
  return nullptr;
}

// The body's first `max_bytes` bytes, transfer encoding and character set
// decoded as the text part itself would decode them, read through filters so
// that a huge body is never decoded whole.
std::optional<std::string> decode_body(GMimeObject* part, std::size_t max_bytes,
                                       const ExtractGuard* guard) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) {
    return std::nullopt;
  }
  GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
  if (!encoded) {
    return std::nullopt;
  }
  // The stream's position may be anywhere after parsing; reading has to begin at the start of the
  // content.
  g_mime_stream_reset(encoded);
  g_autoptr(GMimeStream) filtered = g_mime_stream_filter_new(encoded);
  auto* filter_stream = GMIME_STREAM_FILTER(filtered);
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  // Filters run in the order they are added. The transfer encoding must come off first, because
  // the character set describes the bytes beneath it.
  if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) {
    // The stream keeps a reference of its own to each filter.
    g_autoptr(GMimeFilter) decoder = g_mime_filter_basic_new(encoding, FALSE);
    if (decoder) {
      g_mime_stream_filter_add(filter_stream, decoder);
    }
  }
  if (const char* charset = g_mime_object_get_content_type_parameter(part, "charset")) {
    g_autoptr(GMimeFilter) convert = g_mime_filter_charset_new(charset, "UTF-8");
    // There is no converter for a character set iconv does not know. The bytes then go on
    // unconverted, and sanitize_utf8 below deals with those that are not UTF-8.
    if (convert) {
      g_mime_stream_filter_add(filter_stream, convert);
    }
  }
  std::string raw;
  char buf[4096];
  while (raw.size() < max_bytes) {
    if (guard) {
      guard->check();
    }
    const ssize_t n = g_mime_stream_read(filtered, buf, sizeof buf);
    // An error in mid-body discards what was already read, and the caller then leaves the body
    // out.
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  // Whole 4096-byte blocks can overshoot: for the 16008 bytes email_text asks for, four full reads
  // give 16384, and the last 376 are cut off.
  if (raw.size() > max_bytes) {
    raw.resize(max_bytes);
  }
  return util::normalize_line_ends(util::sanitize_utf8(raw));
}

} // namespace

std::string email_text(const std::string& path, const ExtractGuard* guard) {
  ensure_gmime();
  OpenedFile file(path);
  // release() hands the descriptor over, so the stream closes it and file no longer does.
  g_autoptr(GMimeStream) stream = g_mime_stream_fs_new(file.release()); // owns fd
  // The parser sees the start of the file only: no message is scanned to the
  // end of a 200 MB attachment for the first 4000 characters.
  g_autoptr(GMimeStream) capped =
      g_mime_stream_substream(stream, 0, static_cast<gint64>(EMAIL_PARSE_CAP));
  g_autoptr(GMimeParser) parser = g_mime_parser_new_with_stream(capped);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  g_autoptr(GMimeMessage) message = g_mime_parser_construct_message(parser, nullptr);
  std::vector<std::string> lines;
  // The four labels are written even when parsing gave no message; their values are then empty.
  for (const char* name : {"From", "To", "Date", "Subject"}) {
    std::string value = message ? header_value(GMIME_OBJECT(message), name) : std::string();
    lines.push_back(std::string(name) + ": " + value);
  }
  if (message) {
    GMimeObject* root = g_mime_message_get_mime_part(message);
    GMimeObject* body = find_body(root, "plain");
    // HTML is tried only after the whole tree held no plain text, so a plain part wins even when
    // an HTML part comes before it.
    if (!body) {
      body = find_body(root, "html");
    }
    if (body) {
      if (guard) {
        guard->check();
      }
      // Every character takes at most four bytes: this many always hold the
      // snippet's share of the body.
      if (auto text = decode_body(body, TEXT_SNIPPET_CHARS * 4 + 8, guard)) {
        lines.push_back(*text);
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += (i ? "\n" : "") + lines[i];
  }
  // The limit covers the header lines too, so long headers leave less room for the body.
  return util::take(out, TEXT_SNIPPET_CHARS);
}

} // namespace quillet::extract
