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
  HttpError(Kind kind, long status, const std::string& message)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  long status() const { return status_; }

private:
  Kind kind_;
  long status_;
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
// otherwise throws HttpError for a status of 400 or more. Thread-safe.
HttpResponse http_request(const HttpRequest& request, bool accept_error_status = false);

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

} // namespace quillet::model
