#include "core/model/server_probe.h"

#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/model/http_client.h"
#include "core/util/unicode.h"

namespace quillet::model {

namespace {

std::string strip_trailing_slash(std::string url) {
  if (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url;
}

bool get_succeeds(const std::string& url, double timeout_seconds) {
  try {
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = timeout_seconds;
    // The reply is dropped: not throwing is the whole test. Redirects are not followed, so a 3xx
    // status counts as success.
    http_request(request);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether a server refused a key, per address and key.
struct KeyVerdicts {
  std::mutex lock; // guards refused
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, bool>> refused;
};

KeyVerdicts& key_verdicts() {
  static KeyVerdicts verdicts;
  return verdicts;
}

constexpr std::chrono::seconds KEY_VERDICT_LIFE{30};

} // namespace

std::string server_root(const std::string& base_url) {
  std::string root = strip_trailing_slash(base_url);
  if (root.size() >= 3 && root.compare(root.size() - 3, 3, "/v1") == 0) {
    root.resize(root.size() - 3);
  }
  return root;
}

std::string api_url(const std::string& base_url, const std::string& path) {
  return strip_trailing_slash(base_url) + path;
}

std::string other_llama_port_url(const std::string& base_url) {
  UrlParts parts;
  try {
    parts = parse_url(base_url);
  } catch (const std::exception&) {
    return {};
  }
  if (parts.scheme != "http" || !is_loopback_host(parts.host) ||
      (parts.port != LLAMA_PORT && parts.port != LLAMA_NEW_PORT)) {
    return {};
  }
  const std::string from = ":" + std::to_string(parts.port);
  const std::string to =
      ":" + std::to_string(parts.port == LLAMA_PORT ? LLAMA_NEW_PORT : LLAMA_PORT);
  std::string out = base_url;
  const auto at = out.find(from, out.find("://") + 3);
  if (at == std::string::npos) {
    return {};
  }
  out.replace(at, from.size(), to);
  return out;
}

std::string origin_of(const std::string& url) {
  try {
    const UrlParts parts = parse_url(url);
    return parts.scheme + "://" + util::to_lower(parts.host) + ":" + std::to_string(parts.port);
  } catch (const std::exception&) {
    return {};
  }
}

int url_port(const std::string& url) {
  try {
    return parse_url(url).port;
  } catch (const std::exception&) {
    return 0;
  }
}

bool is_reachable(const std::string& base_url, double timeout_seconds) {
  return get_succeeds(api_url(base_url, "/models"), timeout_seconds);
}

ServerState probe_state(const std::string& base_url, const std::string& api_key,
                        double timeout_seconds) {
  HttpRequest request;
  request.url = api_url(base_url, "/models");
  if (!api_key.empty()) {
    request.headers = {"Authorization: Bearer " + api_key};
  }
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = 1u << 20;
  try {
    const HttpResponse response = http_request(request, true);
    if (response.status == 401 || response.status == 403) {
      return ServerState::KeyRefused;
    }
    if (response.status == 503 && response.body.find("Loading model") != std::string::npos) {
      return ServerState::Loading;
    }
    if (response.status >= 400) {
      return ServerState::Down;
    }
    // llama-server lists its models to anyone: whether it takes the key only
    // an endpoint behind the key says. The answer is kept a little while, as
    // the status is asked every few seconds.
    const std::string asked = base_url + "\n" + api_key;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(key_verdicts().lock);
      auto it = key_verdicts().refused.find(asked);
      if (it != key_verdicts().refused.end() && now - it->second.first < KEY_VERDICT_LIFE) {
        return it->second.second ? ServerState::KeyRefused : ServerState::Ready;
      }
    }
    request.url = server_root(base_url) + "/props";
    const HttpResponse props = http_request(request, true);
    const bool refused = props.status == 401 || props.status == 403;
    {
      std::lock_guard lock(key_verdicts().lock);
      key_verdicts().refused[asked] = {now, refused};
    }
    return refused ? ServerState::KeyRefused : ServerState::Ready;
  } catch (const std::exception&) {
    return ServerState::Down;
  }
}

bool is_ready(const std::string& base_url, double timeout_seconds) {
  int port = url_port(base_url);
  if (port <= 0) {
    return false;
  }
  return get_succeeds("http://127.0.0.1:" + std::to_string(port) + "/health", timeout_seconds);
}

} // namespace quillet::model
