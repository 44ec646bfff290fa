#pragma once
// Text of an Internet message (.eml).

#include <cstddef>
#include <string>

namespace quillet::extract {

class ExtractGuard;

// How much of a message is parsed at most: headers and the parts that carry
// the first 4000 characters come first, and a huge attachment or a hostile
// message must not be scanned to its end.
inline constexpr std::size_t EMAIL_PARSE_CAP = 4u << 20;

// "From: …", "To: …", "Date: …", "Subject: …" (first occurrence, RFC 2047
// decoded and unfolded), then the body: the first text/plain part, else the
// first text/html part, walked depth first without attachments and only into
// the start part of multipart/related. Joined with LF, cut to 4000
// characters. An undecodable body is left out. Only the first
// EMAIL_PARSE_CAP bytes are parsed and the body is decoded only as far as the
// snippet needs. Throws util::OsError when the file cannot be opened,
// UnsupportedFileError when it is not a regular file, and the guard's errors.
std::string email_text(const std::string& path, const ExtractGuard* guard = nullptr);

} // namespace quillet::extract
