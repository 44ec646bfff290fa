/*
 * Reads the latest release from a JSON feed and decides whether to offer it. check_feed applies
 * the setting and the interval, fetches through read_feed, then compares versions; check and
 * fetch_latest keep just the optional release. A failed fetch or parse becomes a status instead of
 * an exception. The time of the check goes into the Settings passed in, and nothing here saves
 * them.
 */
#include "core/update/update_check.h"

#include <chrono>
#include <cstdlib>

#include "core/model/http_client.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::update {

using nlohmann::json;

namespace {
auto log() {
  return util::logger("update");
}

// A missing or null key gives an empty string; a value that is not a string gives its JSON text,
// so the number 2 becomes "2".
std::string text_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    return {};
  }
  return it->is_string() ? it->get<std::string>() : it->dump();
}
} // namespace

std::string feed_url() {
  if (const char* env = std::getenv("QUILLET_FEED_URL"); env && *env) {
    return env;
  }
  return "https://updates.quillet.app/latest.json";
}

nlohmann::ordered_json Release::as_dict() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["url"] = url;
  out["sha256"] = sha256;
  out["size"] = size;
  out["published"] = published;
  return out;
}

// Collects up to four runs of digits; -1 in `value` means no run is open. "v1.12.0" gives {1, 12,
// 0}, and text without digits gives an empty list.
std::vector<long long> parse_version(const std::string& text) {
  std::vector<long long> out;
  long long value = -1;
  for (char32_t c : util::to_code_points(util::trim(text))) {
    int d = util::digit_value(c);
    if (d >= 0) {
      // The cap of 2^50 leaves room for the next times-ten step, so a long run of digits cannot
      // overflow.
      value = std::min<long long>((value < 0 ? 0 : value) * 10 + d, 1LL << 50);
    } else if (value >= 0) {
      out.push_back(value);
      value = -1;
    }
    if (out.size() == 4) {
      return out;
    }
  }
  if (value >= 0 && out.size() < 4) {
    out.push_back(value);
  }
  return out;
}

bool is_newer(const std::string& candidate, const std::string& current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (a.empty() || b.empty()) {
    return false;
  }
  const std::size_t n = std::max(a.size(), b.size());
  // Zero padding makes 1.2 equal to 1.2.0. The parts compare as numbers from the left, so 1.10 is
  // newer than 1.9.
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

FeedAnswer read_feed(const std::string& url, double timeout) {
  // Early returns leave `release` empty, which check_feed reports as Unreadable unless the status
  // is Unreachable.
  FeedAnswer answer;
  json doc;
  try {
    model::HttpRequest request;
    request.url = url;
    request.headers = {std::string("User-Agent: ") + UPDATE_USER_AGENT};
    request.timeout_seconds = timeout;
    request.max_body_bytes = FEED_MAX_BYTES;
    doc =
        util::parse_json_text(model::http_request(request).body, util::JsonLimits{FEED_MAX_BYTES});
  } catch (const model::HttpError& e) {
    log()->debug("update check failed: {}", e.what());
    const bool unreachable = e.kind() == model::HttpError::Kind::Connection ||
                             e.kind() == model::HttpError::Kind::Timeout;
    answer.status = unreachable ? FeedStatus::Unreachable : FeedStatus::Unreadable;
    return answer;
  } catch (const std::exception& e) {
    log()->debug("update check failed: {}", e.what());
    return answer;
  }
  if (!doc.is_object()) {
    return answer;
  }
  Release rel;
  rel.version = util::trim(text_of(doc, "version"));
  std::string link = text_of(doc, "stable_url");
  if (link.empty()) {
    link = text_of(doc, "url");
  }
  rel.url = util::trim(link);
  // The prefix test is case-sensitive and applies to whichever link was chosen above; a bad
  // stable_url does not fall back to url.
  if (rel.version.empty() || rel.url.rfind("https://", 0) != 0) {
    return answer;
  }
  if (auto it = doc.find("size"); it != doc.end() && it->is_number()) {
    rel.size = it->get<std::int64_t>();
  } else if (it != doc.end() && it->is_string()) {
    try {
      // stoll stops at the first character that is not a digit, so "12 MB" gives 12; text with no
      // leading number throws and gives 0.
      rel.size = std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      rel.size = 0;
    }
  }
  rel.sha256 = text_of(doc, "sha256");
  rel.published = text_of(doc, "published");
  answer.status = FeedStatus::Answered;
  answer.release = std::move(rel);
  return answer;
}

std::optional<Release> fetch_latest(const std::string& url, double timeout) {
  return read_feed(url, timeout).release;
}

CheckResult check_feed(config::Settings& settings, const std::string& current_version, bool force,
                       double now, const std::string& url) {
  CheckResult result;
  if (!settings.update_check) {
    return result;
  }
  if (now < 0) {
    now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  if (!force) {
    const double last = settings.last_update_check;
    // A stored time later than `now`, as after the clock was set back, does not hold up the check.
    if (last > 0 && last <= now && now - last < CHECK_INTERVAL_SECS) {
      result.status = CheckStatus::NotDue;
      return result;
    }
  }
  // Set before the request, so a failed attempt also starts a new interval.
  settings.last_update_check = now;
  FeedAnswer answer = read_feed(url);
  if (answer.status == FeedStatus::Unreachable) {
    result.status = CheckStatus::Unreachable;
  } else if (!answer.release) {
    result.status = CheckStatus::Unreadable;
  } else if (!is_newer(answer.release->version, current_version)) {
    // A forced check offers a skipped version too. The match is on exact text, so skipping "1.2"
    // does not skip "1.2.0".
    result.status = CheckStatus::Current;
  } else if (!force && answer.release->version == settings.skipped_version) {
    result.status = CheckStatus::Skipped;
  } else {
    result.status = CheckStatus::Newer;
    result.release = std::move(answer.release);
  }
  return result;
}

std::optional<Release> check(config::Settings& settings, const std::string& current_version,
                             bool force, double now, const std::string& url) {
  return check_feed(settings, current_version, force, now, url).release;
}

} // namespace quillet::update
