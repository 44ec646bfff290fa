#pragma once
// The one gateway to the language model: one chat completion per call.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"
#include "core/extract/payload.h"

namespace quillet::model {

// Any failure of the backend; the message carries the last failure's text.
class BackendError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A describe whose last attempt found nothing listening: the connection was
// refused. The message is that of any BackendError.
class ServerRefusedError : public BackendError {
public:
  using BackendError::BackendError;
};

// Options of one describe call.
struct DescribeOptions {
  double temperature = 0.0;
  std::string grammar;                              // empty: none
  nlohmann::json priming = nlohmann::json::array(); // chat messages
  int max_tokens = 0;                               // 0: not sent
};

class VisionBackend {
public:
  virtual ~VisionBackend() = default;

  // Sends the payload with the prompts; returns the trimmed, non-empty reply.
  // Throws BackendError (ServerRefusedError when the last attempt's
  // connection was refused). Safe to call from several threads at once.
  virtual std::string describe(const extract::Payload& payload, const std::string& system_prompt,
                               const std::string& user_prompt,
                               const DescribeOptions& options = {}) = 0;

  // Returns when the server answers its model list; throws BackendError.
  virtual void health_check() = 0;
};

// How the backend waits between attempts; tests replace it.
using Sleeper = std::function<void(double seconds)>;

// An OpenAI-compatible chat completion client bound to one endpoint and model
// (base_url, api_key, request_timeout, model, max_retries of the settings).
// Thread-safe: requests share nothing but the once-written grammar flag.
class OpenAICompatBackend : public VisionBackend {
public:
  explicit OpenAICompatBackend(config::Settings settings, Sleeper sleeper = {});

  std::string describe(const extract::Payload& payload, const std::string& system_prompt,
                       const std::string& user_prompt,
                       const DescribeOptions& options = {}) override;
  void health_check() override;

  // The request body describe would send (grammar support as probed so far).
  nlohmann::ordered_json build_body(const extract::Payload& payload,
                                    const std::string& system_prompt,
                                    const std::string& user_prompt, const DescribeOptions& options,
                                    bool with_grammar) const;

private:
  bool grammar_supported();
  std::string attempt(const std::string& body);

  config::Settings settings_;
  Sleeper sleeper_;
  // 0 not probed, 1 supported, 2 not supported; written once per probe.
  std::atomic<int> grammar_state_{0};
};

// The backend the settings name; "openai_compat" is the only kind. Throws
// std::invalid_argument "Unknown backend: {backend}" for any other.
std::unique_ptr<VisionBackend> create_backend(const config::Settings& settings,
                                              Sleeper sleeper = {});

} // namespace quillet::model
