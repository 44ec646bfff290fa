/*
 * Runs blocking HTTP exchanges over libcurl and reports failures as HttpError. http_request sets
 * up a fresh handle and, while curl performs the transfer, on_header, on_body and on_progress run
 * on the calling thread. They share one Transfer on that thread's stack, which points to the
 * request and the response being filled, and whose flags tell http_request why a callback stopped
 * curl. The final headers reach the caller once, ahead of the body. parse_url and is_loopback_host
 * decide whether a proxy may be used.
 */
#include "core/model/http_client.h"

#include <cctype>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/util/cancel.h"
#include "core/util/unicode.h"

namespace quillet::model {

namespace {

void global_init() {
  // call_once makes simultaneous first requests wait until libcurl's process-wide set-up has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  CURL* handle;
  long current_status = 0; // of the response whose headers are being read
  bool headers_done = false;
  // Set when a callback stops the transfer on purpose; curl's own result code would only say that
  // a callback or a write failed.
  bool aborted = false;
  bool too_large = false;
};

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool deliver_headers(Transfer* t);

// Aborts the exchange when the calling thread's work was stopped.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl give up. Curl calls this regularly even when no data flows, so a
  // stalled request can be cancelled too.
  if (util::cancel_requested()) {
    static_cast<Transfer*>(user)->aborted = true;
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Curl passes one header line at a time, not null-terminated and with its line ending still on.
  // Returning anything but the full byte count ends the transfer.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue) starts afresh.
    t->response->headers.clear();
    auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at index 8 and atol reads 200, stopping at the next
    // space. Without a space the status is 0.
    t->current_status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
    return size * count;
  }
  if (line.empty()) {
    // The end of one response's headers: hand them over before any body
    // byte, unless a redirect or an interim response follows.
    const long st = t->current_status;
    const bool interim = st >= 100 && st < 200;
    // Only a 3xx that curl will follow is held back. With follow_redirects off, or with no
    // Location header, the 3xx is the final reply and is delivered.
    const bool redirect = t->request->follow_redirects && st >= 300 && st < 400 &&
                          t->response->headers.count("location");
    if (!interim && !redirect && !deliver_headers(t)) {
      return 0;
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // Takes off leading blanks; a value of blanks alone finds npos and becomes empty.
    // "Content-Type: text/html" is stored as "content-type" with "text/html".
    value.erase(0, value.find_first_not_of(" \t"));
    t->response->headers[lower_ascii(line.substr(0, colon))] = value;
  }
  return size * count;
}

bool deliver_headers(Transfer* t) {
  // Called from the blank line after the headers, from each body chunk and after the transfer, so
  // repeats must do nothing. The flag is set before on_headers runs.
  if (t->headers_done) {
    return true;
  }
  t->headers_done = true;
  t->response->status = t->current_status;
  // No status was read from a status line, so curl is asked for its own.
  if (t->response->status == 0) {
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response->status);
  }
  if (t->request->on_headers &&
      !t->request->on_headers(t->response->status, t->response->headers)) {
    t->aborted = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!deliver_headers(t)) {
    return 0;
  }
  long status = t->response->status;
  // Error replies skip on_data and are collected in the body, so a streaming caller never takes an
  // error text for data and the HttpError can quote it.
  if (t->request->on_data && status < 400) {
    if (!t->request->on_data(data, n)) {
      t->aborted = true;
      return 0;
    }
    return n;
  }
  // Checked before appending, so memory stays within the limit: with a limit of 100 and 90 bytes
  // held, a chunk of 10 fits and one of 11 fails.
  if (t->response->body.size() + n > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

} // namespace

std::string url_encode(const std::string& text, const char* also_keep) {
  static const char* const HEX = "0123456789ABCDEF";
  const std::string_view keep(also_keep);
  std::string out;
  for (unsigned char c : text) {
    // Works on bytes, not characters: the two bytes of "é" become "%C3%A9". The test against 0x80
    // keeps a locale from counting high bytes as letters.
    if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string status_error_text(long status, const std::string& body) {
  // The body may be binary or cut mid-character, so it is made valid UTF-8 before the excerpt is
  // taken.
  std::string excerpt = util::take(util::sanitize_utf8(body), 300);
  return "Error code: " + std::to_string(status) + " - " + excerpt;
}

HttpResponse http_request(const HttpRequest& request, bool accept_error_status) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    throw HttpError(HttpError::Kind::Other, 0, "could not create an HTTP handle");
  }
  HttpResponse response;
  Transfer transfer{&request, &response, curl.get()};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The model server and the test servers live on loopback: a proxy from the
  // environment would see (and usually fail) every model request.
  try {
    if (is_loopback_host(parse_url(request.url).host)) {
      // An empty proxy string switches proxies off, including those from the environment; leaving
      // the option unset would let curl read them.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
  } catch (const std::invalid_argument&) {
    // curl reports the malformed URL itself
  }
  if (request.timeout_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
  }
  // With both values 0, no option is set and curl's own connect limit applies.
  double connect = request.connect_timeout_seconds > 0 ? request.connect_timeout_seconds
                                                       : request.timeout_seconds;
  if (connect > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect * 1000));
  }
  if (request.low_speed_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_seconds));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  for (const auto& header : request.headers) {
    list = curl_slist_append(list, header.c_str());
  }
  // Without this, curl waits for a "100 Continue" before large bodies.
  list = curl_slist_append(list, "Expect:");
  // Curl does not copy the list, so it must live until the transfer ends; the unique_ptr frees it
  // on every way out, throws included.
  headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying the bytes. The body belongs to the caller's request,
    // which outlives the call; the explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // Other methods, such as PUT or DELETE, keep their name even with a body, though POSTFIELDS
    // alone would make the request a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Curl calls on_progress only when this is 0; without it, cancelling would have no effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    // With no body, on_body never ran. The call may still set aborted if on_headers refuses, so it
    // comes before the checks below.
    deliver_headers(&transfer); // bodiless replies
  }
  // The flags are tested before rc, because a stop by a callback also leaves an error in rc and
  // would be sorted as Other.
  if (transfer.aborted) {
    throw HttpError(HttpError::Kind::Aborted, response.status, "transfer aborted");
  }
  if (transfer.too_large) {
    throw HttpError(HttpError::Kind::Other, response.status, "reply too large");
  }
  if (rc != CURLE_OK) {
    // The buffer holds curl's detailed message, but may be empty for some errors; the generic text
    // then stands in.
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
      throw HttpError(HttpError::Kind::Connection, 0, "Connection error: " + detail,
                      /*refused=*/true);
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpError(HttpError::Kind::Timeout, 0, "Request timed out: " + detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
      throw HttpError(HttpError::Kind::Connection, 0, "Connection error: " + detail);
    default:
      throw HttpError(HttpError::Kind::Other, 0, "HTTP request failed: " + detail);
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status >= 400 && !accept_error_status) {
    throw HttpError(HttpError::Kind::Status, response.status,
                    status_error_text(response.status, response.body));
  }
  return response;
}

bool is_loopback_host(const std::string& raw) {
  std::string host = lower_ascii(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // parse_url returns an IPv6 host in its brackets, so "[::1]" is cut to "::1" here.
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (host == "localhost" ||
      (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) {
    return true;
  }
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") {
    return true;
  }
  // Dotted IPv4 with all four parts, the first 127.
  int parts = 0;
  std::size_t pos = 0;
  int first = -1;
  while (pos <= host.size()) {
    std::size_t dot = host.find('.', pos);
    std::string part = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // The length test comes before stoi, which could otherwise overflow on a long run of digits.
    // An empty host fails here as an empty part.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
      return false;
    }
    if (parts == 0) {
      first = std::stoi(part);
    }
    ++parts;
    if (dot == std::string::npos) {
      break;
    }
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

UrlParts parse_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With flags 0 curl guesses no scheme, so "example.com/x" is rejected as not a URL.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("not a URL: " + url);
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    // A part the URL lacks is an error to curl and becomes an empty string here; the port below
    // relies on that to pick its default.
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) {
      return {};
    }
    std::string out = value;
    // The string was allocated by curl and must go back through curl_free, after the copy is made.
    curl_free(value);
    return out;
  };
  UrlParts parts;
  parts.scheme = lower_ascii(part(CURLUPART_SCHEME, 0));
  parts.host = part(CURLUPART_HOST, 0);
  parts.path = part(CURLUPART_PATH, 0);
  std::string port = part(CURLUPART_PORT, 0);
  if (!port.empty()) {
    parts.port = std::stoi(port);
  } else {
    parts.port = parts.scheme == "https" ? 443 : 80;
  }
  return parts;
}

} // namespace quillet::model
