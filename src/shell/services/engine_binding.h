#pragma once
// EngineBinding: the one engine that the Rename page, the Search page and the
// watch service share, bound to whichever model endpoint answers: the primary
// endpoint, else the fallback. Rebuilt when the endpoint or model changes.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/settings_store.h"
#include "core/engine/engine.h"
#include "core/journal/history.h"

namespace quillet::shell {

// Probes an endpoint's base URL; tests may replace the real probe.
using ReachableFn = std::function<bool(const std::string& base_url)>;

class EngineBinding {
public:
  EngineBinding(std::shared_ptr<config::SettingsStore> settings,
                std::shared_ptr<journal::History> history, ReachableFn reachable = {});

  // The engine bound to the endpoint that answers now (its address, model,
  // key and request limits as the live settings have them); null when
  // neither endpoint answers or the engine cannot be built (logged).
  // Thread-safe.
  std::shared_ptr<engine::Engine> answering_engine();

  // An engine for work that never asks the model (renaming, undo, plans from
  // the cache alone): the bound one, else one over the live settings. Never
  // null; thread-safe.
  std::shared_ptr<engine::Engine> filing_engine();

  // The settings `answering_engine` would hand the engine: the primary's (URL, model,
  // key; the URL replaced by `answering_url` when given), or the fallback's.
  // The API key goes only to the origin it was saved for.
  static config::Settings effective(const config::Settings& live, bool use_fallback,
                                    const std::string& answering_url = {});

private:
  std::shared_ptr<config::SettingsStore> settings_;
  std::shared_ptr<journal::History> history_;
  ReachableFn reachable_;
  std::mutex lock_; // guards engine_ and bound_
  std::shared_ptr<engine::Engine> engine_;
  std::string bound_; // the endpoint, model, key and request limits the engine was built for
};

} // namespace quillet::shell
