#pragma once
// The update check: reads a small release feed and compares its version with
// the installed one. Never reports failures; nothing identifying is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"

namespace quillet::update {

inline constexpr const char* UPDATE_USER_AGENT = "Quillet (update-check)";
inline constexpr double CHECK_INTERVAL_SECS = 86400;
inline constexpr double FEED_TIMEOUT = 8.0;
inline constexpr std::size_t FEED_MAX_BYTES = 65536;

// The feed URL (configuration): QUILLET_FEED_URL when set, else the default.
std::string feed_url();

struct Release {
  std::string version;
  std::string url; // always https://
  std::string sha256;
  std::int64_t size = 0;
  std::string published;
  nlohmann::ordered_json as_dict() const;
};

// Up to four integers from the digit runs; empty when unreadable.
std::vector<long long> parse_version(const std::string& text);
// True only when candidate is readable and strictly higher than current.
bool is_newer(const std::string& candidate, const std::string& current);
// How a request to the feed ended.
enum class FeedStatus {
  Answered,    // a release came back
  Unreachable, // no connection: refused, no route, name not resolved, timed out
  Unreadable,  // something answered, but with an error status or no usable release
};

struct FeedAnswer {
  FeedStatus status = FeedStatus::Unreadable;
  std::optional<Release> release; // set exactly when Answered
};

// Asks the feed for its release. Never throws; failures are logged at debug.
FeedAnswer read_feed(const std::string& url = feed_url(), double timeout = FEED_TIMEOUT);

// The feed's release, or nullopt on any failure (logged at debug).
std::optional<Release> fetch_latest(const std::string& url = feed_url(),
                                    double timeout = FEED_TIMEOUT);

// What a check found out.
enum class CheckStatus {
  Off,         // update_check is off: nothing was asked
  NotDue,      // checked within the last day: nothing was asked
  Newer,       // the feed offers a newer release
  Current,     // the feed answered with this version or an older one
  Skipped,     // the newer release is the one the user skipped
  Unreachable, // the feed could not be reached
  Unreadable,  // the feed gave no usable answer
};

struct CheckResult {
  CheckStatus status = CheckStatus::Off;
  std::optional<Release> release; // set exactly when Newer
};

// The check with its reason: only Current means the feed said this version
// is the newest. Sets settings.last_update_check when a request is made
// (saving is the caller's task). `now` < 0 means the current time.
CheckResult check_feed(config::Settings& settings, const std::string& current_version,
                       bool force = false, double now = -1, const std::string& url = feed_url());
// The release to tell the user about, or nullopt for every quiet outcome.
// Sets settings.last_update_check when a request is made (saving is the
// caller's task). `now` < 0 means the current time.
std::optional<Release> check(config::Settings& settings, const std::string& current_version,
                             bool force = false, double now = -1,
                             const std::string& url = feed_url());

} // namespace quillet::update
