#pragma once
// Probes of an OpenAI-compatible model server.

#include <optional>
#include <string>
#include <vector>

namespace quillet::model {

// base_url without a trailing "/" and then without a trailing "/v1".
std::string server_root(const std::string& base_url);

// base_url without a trailing "/", with `path` (starting with "/") appended.
std::string api_url(const std::string& base_url, const std::string& path);

// The port of a URL: explicit, else 443 for https, else 80; 0 when the text
// is not a URL.
int url_port(const std::string& url);

// The ports llama-server listens on unless told otherwise: 8080 in older
// builds, 9931 in newer ones.
inline constexpr int LLAMA_PORT = 8080;
inline constexpr int LLAMA_NEW_PORT = 9931;

// For an address on this computer at one of llama-server's default ports,
// the same address at the other one; "" for any other address.
std::string other_llama_port_url(const std::string& base_url);

// "scheme://host:port" of a URL, "" when it does not parse: the server an
// API key was given for.
std::string origin_of(const std::string& url);

// GET {base_url}/models without credentials, 1.5 s; true on a success status.
bool is_reachable(const std::string& base_url, double timeout_seconds = 1.5);

// What a model server answers when asked for its model list.
enum class ServerState {
  Down,       // nothing answers, or not as an OpenAI-compatible server
  Loading,    // it answers 503 "Loading model"
  KeyRefused, // it refuses the API key (401/403)
  Ready,      // it lists its models
};

// GET {base_url}/models with the key (none when empty), `timeout_seconds`.
// Never throws. Thread-safe.
ServerState probe_state(const std::string& base_url, const std::string& api_key,
                        double timeout_seconds = 1.5);

// A model an Ollama server has pulled, and whether it takes images.
struct OllamaModel {
  std::string name;
  bool vision = false;
};

// The models of the Ollama server behind `base_url` (GET /api/tags, then POST
// /api/show for the capabilities of the first OLLAMA_SHOW_LIMIT, asked in
// parallel and kept a minute), in the order listed; nullopt when nothing
// answers there as Ollama. Never throws; about two `timeout_seconds` at most.
std::optional<std::vector<OllamaModel>> ollama_models(const std::string& base_url,
                                                      double timeout_seconds = 2.0);

// GET /health on 127.0.0.1 at the port of base_url, 2.0 s; true when the
// model is loaded and serving.
bool is_ready(const std::string& base_url, double timeout_seconds = 2.0);

} // namespace quillet::model
