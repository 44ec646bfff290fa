#include "shell/services/engine_binding.h"

#include "core/model/http_client.h"
#include "core/model/server_probe.h"
#include "core/model/vision_backend.h"
#include "core/server/llama_program.h"
#include "core/util/log.h"

namespace quillet::shell {

using model::origin_of;

EngineBinding::EngineBinding(std::shared_ptr<config::SettingsStore> settings,
                             std::shared_ptr<journal::History> history, ReachableFn reachable)
    : settings_(std::move(settings)), history_(std::move(history)),
      reachable_(std::move(reachable)) {}

config::Settings EngineBinding::effective(const config::Settings& live, bool use_fallback,
                                          const std::string& answering_url) {
  config::Settings s = live;
  if (use_fallback) {
    s.base_url = live.fallback_base_url;
    s.model = live.fallback_model;
  } else if (!answering_url.empty()) {
    s.base_url = answering_url;
  }
  // A key goes only to the server it was given for: the origin kept with it,
  // or, for a key saved before origins were kept, the primary address.
  const std::string key_origin =
      live.api_key_origin.empty() ? origin_of(live.base_url) : live.api_key_origin;
  if (origin_of(s.base_url) != key_origin) {
    s.api_key = config::Settings{}.api_key;
  }
  // The llama-server Quillet starts at the primary address takes only its key.
  if (!use_fallback && answering_url.empty()) {
    try {
      if (model::is_loopback_host(model::parse_url(s.base_url).host)) {
        s = server::with_managed_key(std::move(s));
      }
    } catch (const std::exception&) {
      // Not a URL: nothing is sent to it anyway.
    }
  }
  return s;
}

std::shared_ptr<engine::Engine> EngineBinding::answering_engine() {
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
  std::string answering;
  if (!answers(effective(*live, false))) {
    // A llama-server of the user's own on the other default port.
    const std::string other = model::other_llama_port_url(live->base_url);
    if (!other.empty() && answers(effective(*live, false, other))) {
      answering = other;
    } else if (!answers(effective(*live, true))) {
      return nullptr;
    } else {
      use_fallback = true;
    }
  }
  const config::Settings s = effective(*live, use_fallback, answering);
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

std::shared_ptr<engine::Engine> EngineBinding::filing_engine() {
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
