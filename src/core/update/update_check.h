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
// The feed's release, or nullopt on any failure (logged at debug).
std::optional<Release> fetch_latest(const std::string& url = feed_url(),
                                    double timeout = FEED_TIMEOUT);
// The release to tell the user about, or nullopt for every quiet outcome.
// Sets settings.last_update_check when a request is made (saving is the
// caller's task). `now` < 0 means the current time.
std::optional<Release> check(config::Settings& settings, const std::string& current_version,
                             bool force = false, double now = -1,
                             const std::string& url = feed_url());

} // namespace quillet::update
