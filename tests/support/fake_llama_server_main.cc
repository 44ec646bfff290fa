// fake-llama-server: the test model server as a program launched exactly like
// llama-server. It takes llama-server's command line (--model, --port,
// --mmproj, --ctx-size, …; unknown flags are ignored) and reads its script
// from QUILLET_FAKE_LLAMA: a JSON object, or the path of a file holding one:
//   {"load_seconds": 0.5, "props": true, "rules": [{"contains": ["x"], "reply": "a | b"}],
//    "exit_after": 0, "crash_after": 0, "exit_code": 3, "once_marker": "/tmp/x",
//    "api_key": "K", "vision": true, "runaway_without_grammar": false}
// exit_after / crash_after: after that many chat requests the process exits
// with exit_code / aborts.
// It ends with the process that started it, so that a test killed from
// outside leaves no server behind; --outlive-parent (which llama-server does
// not know) keeps it running, for a test that makes an orphan on purpose.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "support/model_server.h"

namespace {

std::atomic<bool> g_stop{false};
// Set by the parent-death signal. The kernel sends it when the *thread* that
// started this process ends, which in a test host is often a short-lived
// worker while the process lives on: the loop below looks at who the parent
// is before giving up.
std::atomic<bool> g_parent_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_signal(int) {
  g_stop = true;
}

void on_parent_signal(int) {
  g_parent_signal = true;
}

nlohmann::json read_script() {
  const char* env = std::getenv("QUILLET_FAKE_LLAMA");
  if (!env || !*env) {
    return nlohmann::json::object();
  }
  std::string text = env;
  if (text[0] != '{') {
    std::ifstream in(text);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

} // namespace

int main(int argc, char** argv) {
  // Read first: once the parent is gone, getppid() names whoever adopted us.
  const pid_t parent = ::getppid();
  int port = 8080;
  std::string model;
  std::string api_key;
  bool outlive_parent = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--version") {
      // As llama-server prints it: on standard error, then exit 0.
      std::cerr << "version: 9999 (fake)\nbuilt with the test suite for x86_64-linux-gnu"
                << std::endl;
      return 0;
    }
    if (arg == "--outlive-parent") {
      outlive_parent = true;
    } else if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--model" || arg == "-m") {
      model = value();
    } else if (arg == "--api-key-file") {
      // As llama-server: every endpoint but the public ones wants this key.
      std::ifstream in(value());
      std::getline(in, api_key);
    } else if (arg == "--mmproj" || arg == "--ctx-size" || arg == "--n-gpu-layers" ||
               arg == "--parallel" || arg == "--flash-attn" || arg == "--cache-type-k" ||
               arg == "--cache-type-v") {
      value();
    }
  }
  if (!model.empty() && !std::filesystem::exists(model)) {
    std::cerr << "llama_model_load: error loading model: failed to open " << model << std::endl;
    return 1;
  }
  if (!outlive_parent) {
    std::signal(SIGUSR2, on_parent_signal);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    // The parent may have ended before the request was made: then no signal
    // will ever come.
    if (::getppid() != parent) {
      std::cerr << "fake-llama-server: the parent is gone; not starting" << std::endl;
      return 1;
    }
  }
  nlohmann::json script = read_script();
  quillet::test_support::ModelServerOptions options =
      quillet::test_support::ModelServerOptions::from_json(script);
  options.port = port;
  if (!api_key.empty()) {
    options.api_key = api_key;
  }
  quillet::test_support::ModelServer server(options);
  if (script.contains("rules")) {
    for (const auto& rule : script["rules"]) {
      server.add_rule(quillet::test_support::ReplyRule::from_json(rule));
    }
  }
  const int exit_after = script.value("exit_after", 0);
  const int crash_after = script.value("crash_after", 0);
  const int exit_code = script.value("exit_code", 3);
  // "once_marker": a file whose presence disarms exit_after and crash_after, and
  // that the process creates as it exits or crashes, so that the server a
  // supervisor starts again runs on (and loads again, for load_seconds).
  const std::string once_marker = script.value("once_marker", "");
  const bool armed = once_marker.empty() || !std::filesystem::exists(once_marker);
  auto disarm = [&] {
    if (!once_marker.empty()) {
      std::ofstream(once_marker) << "1";
    }
  };
  // "log_chats": one stderr line per chat request, with its body, so a script
  // can see which files a running app has sent.
  const bool log_chats = script.value("log_chats", false);
  std::atomic<int> chats{0};
  server.set_on_request([&](int, const quillet::test_support::RecordedRequest& r) {
    if (r.path.find("chat/completions") == std::string::npos) {
      return;
    }
    int n = ++chats;
    if (log_chats) {
      std::cerr << "fake-llama-server: chat " << n << ": " << r.body << std::endl;
    }
    if (!armed) {
      return;
    }
    if (crash_after > 0 && n >= crash_after) {
      disarm();
      std::cerr << "fake-llama-server: crashing after " << n << " requests" << std::endl;
      std::abort();
    }
    if (exit_after > 0 && n >= exit_after) {
      disarm();
      std::cerr << "fake-llama-server: exiting after " << n << " requests" << std::endl;
      std::_Exit(exit_code);
    }
  });
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::cerr << "build: fake (test model server)" << std::endl;
  std::cerr << "llama_model_load: loading model from " << model << std::endl;
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " << port
              << " (" << e.what() << ")" << std::endl;
    return 1;
  }
  std::cerr << "main: server is listening on http://127.0.0.1:" << port
            << " - starting the main loop" << std::endl;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_parent_signal.exchange(false) && ::getppid() != parent) {
      std::cerr << "fake-llama-server: the parent is gone; ending" << std::endl;
      break;
    }
  }
  std::cerr << "main: cleaning up before exit..." << std::endl;
  server.stop();
  // End by the signal, as the process was asked to.
  std::signal(SIGTERM, SIG_DFL);
  std::raise(SIGTERM);
  return 0;
}
