#include "core/model/listener_owner.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/model/http_client.h"

namespace quillet::model {

namespace {

constexpr const char* LISTEN_STATE = "0A";

// True for a /proc/net/tcp{,6} local address (hex, as the kernel writes it)
// that a connection to loopback reaches: 127.0.0.0/8, ::1, an IPv4-mapped
// loopback, or every address.
bool reached_from_loopback(const std::string& hex_address) {
  if (hex_address.size() == 8) {
    // IPv4 in the host's byte order; on little-endian machines the first
    // octet is the last byte pair.
    const std::string any = "00000000";
    return hex_address == any || hex_address.substr(6, 2) == "7F";
  }
  if (hex_address.size() == 32) {
    static const std::string any6(32, '0');
    static const std::string loop6 = "00000000000000000000000001000000";
    static const std::string mapped_prefix = "0000000000000000FFFF0000";
    return hex_address == any6 || hex_address == loop6 ||
           (hex_address.compare(0, mapped_prefix.size(), mapped_prefix) == 0 &&
            hex_address.substr(30, 2) == "7F");
  }
  return false;
}

std::optional<uid_t> listener_in(const char* table, int port) {
  std::ifstream in(table);
  if (!in) {
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line); // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (state != LISTEN_STATE) {
      continue;
    }
    const auto colon = local.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    int listening_port = 0;
    try {
      listening_port = std::stoi(local.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (listening_port == port && reached_from_loopback(local.substr(0, colon)) && uid >= 0) {
      return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<uid_t> loopback_listener_uid(int port) {
  if (port <= 0) {
    return std::nullopt;
  }
  if (auto uid = listener_in("/proc/net/tcp", port)) {
    return uid;
  }
  return listener_in("/proc/net/tcp6", port);
}

std::optional<std::string> foreign_listener_text(const std::string& url) {
  UrlParts parts;
  try {
    parts = parse_url(url);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!is_loopback_host(parts.host)) {
    return std::nullopt;
  }
  const auto owner = loopback_listener_uid(parts.port);
  if (!owner || *owner == ::getuid()) {
    return std::nullopt;
  }
  return "The model server at " + url +
         " runs under another account of this computer \u2014 Quillet sends your files only to "
         "a server of yours";
}

} // namespace quillet::model
