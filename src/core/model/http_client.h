#pragma once
// A small HTTP client on libcurl: one easy handle per request, so one client
// object serves any number of threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::model {

// A failed exchange. what() is worded so other code can sort failures:
// "Error code: <status> - <body excerpt>" for an error status, a text with
// "Connection error" for a refused or broken connection, and one with
// "timed out" for a time-out.
class HttpError : public std::runtime_error {
public:
  enum class Kind { Status, Connection, Timeout, Aborted, Other };
  HttpError(Kind kind, long status, const std::string& message, bool refused = false)
      : std::runtime_error(message), kind_(kind), status_(status), refused_(refused) {}
  Kind kind() const { return kind_; }
  long status() const { return status_; }
  // True when nothing listened: the connection was refused (a Connection error).
  bool refused() const { return refused_; }

private:
  Kind kind_;
  long status_;
  bool refused_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers; // "Name: value"
  std::string body;
  double timeout_seconds = 30.0;      // whole exchange; 0 = none
  double connect_timeout_seconds = 0; // 0 = same as timeout
  double low_speed_seconds = 0;       // abort when no byte arrives for this long; 0 = off
  bool follow_redirects = false;
  // Streaming: when set, body bytes go here instead of into the response;
  // returning false aborts the transfer (HttpError::Kind::Aborted).
  std::function<bool(const char* data, std::size_t size)> on_data;
  // Called once the status line and headers are in, before any body byte;
  // returning false aborts.
  std::function<bool(long status, const std::map<std::string, std::string>& headers)> on_headers;
  // Largest body kept in memory; more fails with HttpError (Kind::Other).
  std::size_t max_body_bytes = 64u << 20;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers; // names lower-cased; last value wins
  std::string body;
};

// Performs one exchange. Returns any status when `accept_error_status`,
// otherwise throws HttpError for a status of 400 or more. Loopback hosts
// (localhost, 127.0.0.0/8, ::1) are always reached directly, never through a
// proxy named by http_proxy and friends. Thread-safe.
HttpResponse http_request(const HttpRequest& request, bool accept_error_status = false);

// `text` percent-encoded: RFC 3986's unreserved characters and those of
// `also_keep` stay as they are ("/" for a path), every other byte is %XX.
std::string url_encode(const std::string& text, const char* also_keep = "");

// "Error code: <status> - <excerpt>" for an error reply.
std::string status_error_text(long status, const std::string& body);

// Parts of a URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0; // explicit, else 443 for https, else 80
  std::string path;
};

// Parses an absolute URL; throws std::invalid_argument when it is not one.
UrlParts parse_url(const std::string& url);

// True for "localhost" (and names below it), 127.0.0.0/8 and ::1, with or
// without IPv6 brackets.
bool is_loopback_host(const std::string& host);

} // namespace quillet::model
