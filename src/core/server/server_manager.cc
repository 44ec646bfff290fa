// ServerManager: finding out what runs on the port and starting the server.
//
// ensure_running settles in this order: a server that answers /health is
// attached to (owned only when it is the manager's own running child); an
// owned child that is still loading is waited for; a port taken by a server
// that is loading its model is waited for too, any other taker leaves the
// port "occupied"; only a free port with a configured program and model gets
// a new child. All of this happens under the start lock, which the
// watchdog's respawns take as well.

#include "core/server/server_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>

#include "core/config/app_dir.h"
#include "core/model/http_client.h"
#include "core/model/server_probe.h"
#include "core/model/vision_backend.h"
#include "core/server/manager_common.h"
#include "core/server/pid_file.h"
#include "core/util/fs_ops.h"
#include "core/util/process.h"
#include "core/util/unique_fd.h"

namespace quillet::server {

namespace fs = std::filesystem;

const char* to_string(Readiness state) {
  switch (state) {
  case Readiness::Attached:
    return "attached";
  case Readiness::Spawned:
    return "spawned";
  case Readiness::Occupied:
    return "occupied";
  case Readiness::Unconfigured:
    return "unconfigured";
  case Readiness::Failed:
    return "failed";
  }
  return "failed";
}

std::ostream& operator<<(std::ostream& out, Readiness state) {
  return out << to_string(state);
}

fs::path forensics_path() {
  return config::app_dir() / "last-llama-exit.json";
}
fs::path server_log_path() {
  return config::app_dir() / "logs" / "llama-server.log";
}
fs::path pid_path() {
  return config::app_dir() / "server.pid";
}

ServerManager::ServerManager(std::shared_ptr<config::SettingsStore> settings, ManagerTiming timing)
    : settings_(settings ? std::move(settings) : std::make_shared<config::SettingsStore>()),
      timing_(timing), port_(model::url_port(settings_->snapshot()->base_url)),
      last_used_(wall_now()) {}

ServerManager::~ServerManager() {
  shutdown();
  std::vector<util::OwnedThread> threads;
  {
    std::lock_guard lock(threads_lock_);
    threads.swap(threads_);
  }
  // Joined outside the lock: a watchdog ending now may still take it.
  threads.clear();
}

config::Settings ServerManager::current_settings() const {
  return *settings_->snapshot();
}

bool ServerManager::owned() {
  std::lock_guard lock(lock_);
  return owned_;
}

int ServerManager::child_pid() {
  std::lock_guard lock(lock_);
  return proc_ && proc_->running() ? proc_->pid() : 0;
}

std::string ServerManager::find_executable() {
  return find_llama_server(current_settings());
}

bool ServerManager::configured() {
  std::error_code ec;
  return !find_executable().empty() && fs::exists(model_paths(current_settings()).first, ec);
}

std::vector<std::string> ServerManager::launch_arguments() {
  const std::string exe = find_executable();
  if (exe.empty()) {
    return {};
  }
  return llama_launch_arguments(exe, current_settings(), port_);
}

bool ServerManager::is_healthy(double timeout) {
  try {
    model::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    request.timeout_seconds = timeout;
    model::http_request(request);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerManager::is_loading(double timeout) {
  try {
    model::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    request.timeout_seconds = timeout;
    const model::HttpResponse response = model::http_request(request, true);
    return model::is_loading_reply(response.status, response.body);
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerManager::port_in_use() {
  const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    return true;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = true;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    in_use = true;
  } else if (errno == ECONNREFUSED) {
    in_use = false;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      in_use = err != ECONNREFUSED;
    }
  }
  return in_use;
}

bool ServerManager::reap_orphan() {
  reaped_ = true;
  return reap_recorded_server();
}

Readiness ServerManager::ensure_running(double wait) {
  std::lock_guard start(start_lock_);
  if (!reaped_) {
    reap_orphan();
  }
  if (is_healthy()) {
    std::lock_guard lock(lock_);
    if (!proc_ || !proc_->running()) {
      owned_ = false;
    }
    if (!owned_) {
      log()->info("server manager: attached to existing server on port {}", port_);
    }
    return Readiness::Attached;
  }
  bool own_child_loading = false;
  {
    std::lock_guard lock(lock_);
    own_child_loading = owned_ && proc_ && proc_->running();
  }
  if (own_child_loading) {
    // spawn() waits for the loading child instead of starting a second one.
    return spawn(wait);
  }
  if (port_in_use()) {
    if (is_loading()) {
      // A server that someone else started is loading its model: wait for
      // it rather than calling it a stranger on the port.
      log()->info("server manager: the server on port {} is loading its model \u2014 waiting",
                  port_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
      while (std::chrono::steady_clock::now() < deadline && is_loading()) {
        sleep_seconds(timing_.poll_interval_s);
      }
      if (is_healthy()) {
        return Readiness::Attached;
      }
    }
    log()->warn("server manager: port {} is taken by another service \u2014 not spawning", port_);
    return Readiness::Occupied;
  }
  if (!configured()) {
    log()->info("server manager: no binary/model configured \u2014 running in attach-only mode");
    return Readiness::Unconfigured;
  }
  return spawn(wait);
}

// Called with start_lock_ held. Starts a child unless an owned one is still
// running, then waits for it to answer /health.
Readiness ServerManager::spawn(double wait) {
  std::shared_ptr<util::Process> child;
  util::UniqueFd stderr_fd;
  {
    std::lock_guard lock(lock_);
    if (shutting_down_) {
      return Readiness::Failed;
    }
    if (owned_ && proc_ && proc_->running()) {
      child = proc_;
    } else {
      std::vector<std::string> args = launch_arguments();
      if (args.empty()) {
        log()->error("server manager: spawn failed: no llama-server executable");
        return Readiness::Failed;
      }
      std::string joined;
      for (const auto& a : args) {
        joined += (joined.empty() ? "" : " ") + a;
      }
      log()->info("server manager: spawning {}", joined);
      try {
        util::create_private_directories(server_log_path().parent_path());
      } catch (const std::exception&) {
        // the log is a diagnosis aid; the server runs without it
      }
      util::ProcessOptions streams;
      streams.out = util::Stream::Null;
      streams.err = util::Stream::Pipe;
      try {
        child = std::make_shared<util::Process>(args, streams);
      } catch (const std::exception& e) {
        log()->error("server manager: spawn failed: {}", e.what());
        return Readiness::Failed;
      }
      stderr_fd = child->take_stderr();
      proc_ = child;
      owned_ = true;
      {
        std::lock_guard tail(tail_lock_);
        stderr_tail_.clear();
      }
      write_pid_file(child->pid(), port_);
    }
  }
  if (stderr_fd) {
    std::lock_guard threads(threads_lock_);
    threads_.emplace_back("llama-stderr", [this, fd = std::move(stderr_fd)]() mutable {
      pump_stderr(std::move(fd));
    });
    threads_.emplace_back("llama-watchdog", [this, child] { watchdog(child); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child->running()) {
      return Readiness::Failed;
    }
    if (is_healthy()) {
      log()->info("server manager: server ready on port {}", port_);
      return Readiness::Spawned;
    }
    child->wait_for(timing_.poll_interval_s);
  }
  log()->error("server manager: server not healthy after {:.0f}s", wait);
  return Readiness::Failed;
}

} // namespace quillet::server
