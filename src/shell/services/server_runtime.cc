/*
 * Keeps the model server available to the window and condenses probes of the endpoints into one
 * status line. Construction settles the base URL and the idle limit; start() then launches the
 * monitor thread and, for a managed server, another that brings it up. Each monitor pass releases
 * an idle model, probes, pushes one status and waits. stop() raises a flag that ends the loop,
 * shuts the manager down and joins the threads; the destructor calls it too.
 */
#include "shell/services/server_runtime.h"

#include <unistd.h>

#include "core/model/http_client.h"
#include "core/model/server_probe.h"
#include "core/server/model_registry.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "shell/services/engine_binding.h"

namespace quillet::shell {

namespace {
auto log() {
  return util::logger("server_runtime");
}
} // namespace

double physical_memory_gb() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) {
    return 16.0;
  }
  // Both factors become double before multiplying, so the product cannot overflow a long: 4194304
  // pages of 4096 bytes give about 17.2.
  return static_cast<double>(pages) * static_cast<double>(size) / 1e9;
}

ServerRuntime::ServerRuntime(std::shared_ptr<config::SettingsStore> settings,
                             PushStatus push_status, RuntimeTiming timing)
    : settings_(std::move(settings)), push_status_(std::move(push_status)), timing_(timing) {
  if (util::trim(settings_->snapshot()->base_url).empty()) {
    log()->info("base_url empty; using default {}", DEFAULT_BASE_URL);
    settings_->update([](config::Settings& s) { s.base_url = DEFAULT_BASE_URL; });
  }
  manager_ = std::make_shared<server::ServerManager>(settings_, timing_.manager);
  policy_ = std::make_shared<server::RunPolicy>(manager_);
  const double configured = settings_->snapshot()->idle_release_seconds;
  // Positive values are taken as they are, negative ones turn the release off, and zero picks the
  // automatic limit: 600 gives 600, -1 gives 0, 0 gives 180.
  if (configured > 0) {
    idle_secs_ = configured;
  } else if (configured < 0) {
    idle_secs_ = 0;
  } else {
    log()->info("idle release: model stops after {:.0f}s idle ({:.0f} GB RAM); reload is ~1 s from "
                "page cache",
                AUTO_IDLE_SECS, physical_memory_gb());
    idle_secs_ = AUTO_IDLE_SECS;
  }
}

ServerRuntime::~ServerRuntime() {
  stop();
}

void ServerRuntime::start() {
  if (settings_->snapshot()->manage_server) {
    // ensure_running() gets its own thread so that start() returns without waiting for it. A
    // failure is only logged, and the monitor goes on reporting what it finds.
    threads_.emplace_back("server-spawn", [this] {
      try {
        manager_->ensure_running();
      } catch (const std::exception& e) {
        log()->warn("could not start the model server: {}", e.what());
      }
    });
  }
  threads_.emplace_back("server-monitor", [this] { monitor(); });
}

void ServerRuntime::stop() {
  {
    std::lock_guard lock(stop_lock_);
    // Ends a repeated call, such as the destructor's after an explicit stop().
    if (stopped_ && threads_.empty()) {
      return;
    }
    // Set under the lock the monitor's wait uses. Otherwise the wake-up could fall between its
    // check of the flag and its sleep, and closing would take up to a whole poll interval longer.
    stopped_ = true;
  }
  stop_cv_.notify_all();
  try {
    // Comes before the join because server-spawn may still be inside ensure_running(), and joining
    // first would wait for that call to end.
    manager_->shutdown();
  } catch (const std::exception& e) {
    log()->warn("server shutdown failed: {}", e.what());
  }
  threads_.clear(); // joins them
}

void ServerRuntime::push(const std::string& state, const std::string& text) {
  // A status that cannot be delivered must not end the monitor loop, so exceptions stop here.
  try {
    if (push_status_) {
      push_status_(state, text);
    }
  } catch (const std::exception& e) {
    log()->debug("status push dropped: {}", e.what());
  }
}

bool ServerRuntime::starting(bool in_grace) {
  // Only while Quillet itself starts a server: its own child loading, or the
  // first moments before the start thread has spawned it.
  const config::SettingsSnapshot s = settings_->snapshot();
  if (!s->manage_server) {
    return false;
  }
  if (manager_->owned() && manager_->child_pid() != 0) {
    return true;
  }
  // Once a server has been ready, a later outage is no longer shown as starting, even within the
  // grace period.
  return in_grace && !seen_ready_ && manager_->configured();
}

namespace {

bool on_this_computer(const std::string& url) {
  try {
    return model::is_loopback_host(model::parse_url(url).host);
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

bool ServerRuntime::default_model_missing() const {
  // With a model file of the user's own configured, the default one is not needed. A failed lookup
  // below also counts as not missing, so the monitor falls through to its general message.
  if (!util::trim(settings_->snapshot()->model_gguf).empty()) {
    return false;
  }
  try {
    return !server::is_present(server::default_spec());
  } catch (const std::exception&) {
    return false;
  }
}

void ServerRuntime::monitor() {
  using clock = std::chrono::steady_clock;
  const auto grace_end = clock::now() + std::chrono::duration<double>(timing_.grace_s);
  for (;;) {
    {
      std::lock_guard lock(stop_lock_);
      if (stopped_) {
        return;
      }
    }
    // released_ keeps the request from being repeated on each pass until a probe finds a server
    // ready again. It also selects the "Asleep" status below.
    if (idle_secs_ > 0 && !released_ && manager_->maybe_release(idle_secs_)) {
      released_ = true;
    }
    // One copy serves the whole pass, so addresses and keys match even if the settings change
    // meanwhile.
    const config::Settings s = *settings_->snapshot();
    const std::string other_port = model::other_llama_port_url(s.base_url);
    model::ServerState primary =
        model::probe_state(s.base_url, EngineBinding::effective(s, false).api_key);
    // Only Down leads to the other port; a server that is loading or refuses the key has answered
    // and keeps its state.
    if (primary == model::ServerState::Down && !other_port.empty()) {
      primary =
          model::probe_state(other_port, EngineBinding::effective(s, false, other_port).api_key);
    }
    // The fallback is not probed while the primary is ready; the copied value has no effect, since
    // the first case below already matches.
    const model::ServerState fallback =
        primary == model::ServerState::Ready
            ? primary
            : model::probe_state(s.fallback_base_url, EngineBinding::effective(s, true).api_key);
    // The first match wins, so the order matters: a ready fallback hides a primary that is still
    // loading, and a refused key shows only when nothing is ready or loading.
    if (primary == model::ServerState::Ready) {
      seen_ready_ = true;
      released_ = false;
      push("ok", "\u25cf Ready");
    } else if (fallback == model::ServerState::Ready) {
      seen_ready_ = true;
      released_ = false;
      push("ok", "\u25cf Ollama");
    } else if (primary == model::ServerState::Loading || fallback == model::ServerState::Loading) {
      push("loading", "\u25d4 Loading model\u2026");
    } else if (primary == model::ServerState::KeyRefused ||
               fallback == model::ServerState::KeyRefused) {
      push("down", "\u25cf API key refused");
    } else if (released_) {
      push("asleep", "\u25cc Asleep \u00b7 loads on demand");
    } else if (starting(clock::now() < grace_end)) {
      push("checking", "\u25d4 Starting\u2026");
    } else if (!on_this_computer(s.base_url)) {
      // A server elsewhere that the user chose: Quillet starts nothing for it.
      push("down", "\u25cf The model server at " + s.base_url + " does not answer");
    } else if (default_model_missing() && !manager_->find_executable().empty()) {
      push("nomodel", "\u25cf AI model not installed");
    } else {
      push("down", "\u25cf No model server");
    }
    // By default this polls every 0.25 s until a server is first ready or 30 s have passed, then
    // every 4 s.
    const bool cold = !seen_ready_ && clock::now() < grace_end;
    std::unique_lock lock(stop_lock_);
    stop_cv_.wait_for(
        lock, std::chrono::duration<double>(cold ? timing_.cold_poll_s : timing_.warm_poll_s),
        [&] { return stopped_; });
    if (stopped_) {
      return;
    }
  }
}

} // namespace quillet::shell
