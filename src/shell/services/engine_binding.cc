#include "shell/services/engine_binding.h"

#include "core/model/http_client.h"
#include "core/model/server_probe.h"
#include "core/model/vision_backend.h"
#include "core/util/log.h"

namespace quillet::shell {

namespace {

// Host and port of a URL, "" when it does not parse.
std::string origin_of(const std::string& url) {
  try {
    const model::UrlParts parts = model::parse_url(url);
    return parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);
  } catch (const std::exception&) {
    return {};
  }
}

} // namespace

EngineBinding::EngineBinding(std::shared_ptr<config::SettingsStore> settings,
                             std::shared_ptr<journal::History> history, ReachableFn reachable)
    : settings_(std::move(settings)), history_(std::move(history)),
      reachable_(std::move(reachable)) {}

config::Settings EngineBinding::effective(const config::Settings& live, bool use_fallback) {
  config::Settings s = live;
  if (use_fallback) {
    s.base_url = live.fallback_base_url;
    s.model = live.fallback_model;
    // The key was given for the primary's host; another host never sees it.
    if (origin_of(live.fallback_base_url) != origin_of(live.base_url)) {
      s.api_key = config::Settings{}.api_key;
    }
  }
  return s;
}

std::shared_ptr<engine::Engine> EngineBinding::ensure() {
  const config::SettingsSnapshot live = settings_->snapshot();
  // A server that is loading its model, or that refuses the key, answers:
  // the run goes to it, waits for the load, and says what the key problem is.
  auto answers = [&](const config::Settings& s) {
    if (reachable_) {
      return reachable_(s.base_url);
    }
    return model::probe_state(s.base_url, s.api_key) != model::ServerState::Down;
  };
  bool use_fallback = false;
  if (!answers(effective(*live, false))) {
    if (!answers(effective(*live, true))) {
      return nullptr;
    }
    use_fallback = true;
  }
  const config::Settings s = effective(*live, use_fallback);
  const std::string key = s.base_url + "\n" + s.model + "\n" + s.api_key + "\n" +
                          std::to_string(s.request_timeout) + "\n" + std::to_string(s.max_retries);
  std::lock_guard lock(lock_);
  try {
    if (!engine_ || bound_ != key) {
      engine_ = std::make_shared<engine::Engine>(model::create_backend(s), history_);
      bound_ = key;
    }
  } catch (const std::exception& e) {
    util::logger("engine_binding")->warn("backend error: {}", e.what());
    return nullptr;
  }
  return engine_;
}

std::shared_ptr<engine::Engine> EngineBinding::engine_for_apply() {
  {
    std::lock_guard lock(lock_);
    if (engine_) {
      return engine_;
    }
  }
  const config::Settings s = *settings_->snapshot();
  return std::make_shared<engine::Engine>(model::create_backend(s), history_);
}

} // namespace quillet::shell
