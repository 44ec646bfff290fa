#pragma once
// Text of an Internet message (.eml).

#include <string>

namespace quillet::extract {

// "From: …", "To: …", "Date: …", "Subject: …" (first occurrence, RFC 2047
// decoded and unfolded), then the body: the first text/plain part, else the
// first text/html part, walked depth first without attachments and only into
// the start part of multipart/related. Joined with LF, cut to 4000
// characters. An undecodable body is left out. Throws std::runtime_error when
// the file cannot be opened.
std::string email_text(const std::string& path);

} // namespace quillet::extract
