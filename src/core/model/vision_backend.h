#pragma once
// The one gateway to the language model: one chat completion per call.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"
#include "core/extract/payload.h"

namespace quillet::model {

// Why a request to the model server failed, so callers decide by kind and
// never by the wording of a message.
enum class Failure {
  Other,       // anything else (an unreadable reply, a local error)
  Refused,     // nothing listened: the connection was refused
  TimedOut,    // the whole exchange ran past the request time-out
  ServerError, // the server answered with a 5xx of its own
  Loading,     // the server was still loading its model when the wait ended
  KeyRefused,  // the server refused the API key (401/403)
  NoVision,    // an image sent to a server that cannot read images
  ReplyCut,    // the reply ran into its max_tokens bound
  TooLarge,    // the reply was larger than any real one
  NoSuchModel, // the server lists no model by the name asked for, and no single one to use
  Thinking,    // the model spent its whole answer thinking
  TooLong,     // the request holds more tokens than the server's context
  Foreign,     // the loopback server runs under another account
};

// Failures that hold for every file of a run alike: the run stops at the
// first and says so once, instead of failing file after file.
bool fails_every_file(Failure failure);

// What the user reads for the failures that have a cause of their own.
inline constexpr const char* KEY_REFUSED_TEXT =
    "The model server refused the API key \u2014 check it in Settings";
inline constexpr const char* NO_VISION_TEXT =
    "The model server can't read images: it has no vision projector \u2014 start llama-server "
    "with --mmproj, or choose a model that takes images";
inline constexpr const char* LOADING_TEXT =
    "The model server is still loading its model \u2014 try again when it is ready";
inline constexpr const char* REPLY_CUT_TEXT =
    "The model's reply ran past its length limit and was cut off \u2014 try Regenerate";
inline constexpr const char* TOO_LARGE_TEXT =
    "The model server's reply was far larger than any real one \u2014 check the server";
inline constexpr const char* THINKING_TEXT =
    "The model spent its whole answer thinking \u2014 choose a model without \u201cthinking\u201d, "
    "or an instruct variant";

// "This file needs N tokens but the model server holds M — start llama-server
// with a larger --ctx-size (or set num_ctx in Ollama), or lower the image
// quality in Settings".
std::string too_long_text(long prompt_tokens, long context_tokens);

// Any failure of the backend; the message carries the last failure's text.
class BackendError : public std::runtime_error {
public:
  explicit BackendError(const std::string& message, Failure failure = Failure::Other)
      : std::runtime_error(message), failure_(failure) {}
  Failure failure() const { return failure_; }

private:
  Failure failure_;
};

// A describe whose last attempt found nothing listening: the connection was
// refused. The message is that of any BackendError.
class ServerRefusedError : public BackendError {
public:
  explicit ServerRefusedError(const std::string& message)
      : BackendError(message, Failure::Refused) {}
};

// Options of one describe call.
struct DescribeOptions {
  double temperature = 0.0;
  std::string grammar; // empty: none; sent to servers that take llama.cpp grammars
  // The same constraint as a JSON schema (null: none), sent as response_format
  // to servers without grammars. The object that comes back is handed on as
  // the values of its properties, in schema order, joined by " | ".
  nlohmann::ordered_json schema;
  nlohmann::json priming = nlohmann::json::array(); // chat messages
  int max_tokens = 0;                               // 0: not sent
  // Asks for the reply's token probabilities (logprobs); a server that has
  // none answers without them.
  bool logprobs = false;
};

// One token of a reply and the log of its probability.
struct TokenProb {
  std::string text;
  double logprob = 0;
};

// A reply with its tokens' probabilities where the server gave them (empty
// otherwise). The tokens are those of the content as the server sent it.
struct ScoredReply {
  std::string text;
  std::vector<TokenProb> tokens;
};

// How sure the model was of each value of a reply line: the geometric mean
// of the probabilities of the tokens that wrote it, found in order in the
// reply's tokens; nullopt for a value whose tokens are not found, and for
// every value when the reply has no probabilities.
std::vector<std::optional<double>> value_confidences(const ScoredReply& reply,
                                                     const std::vector<std::string>& values);

class VisionBackend {
public:
  virtual ~VisionBackend() = default;

  // Sends the payload with the prompts; returns the trimmed, non-empty reply.
  // Throws BackendError, whose failure() says why (ServerRefusedError when the
  // last attempt's connection was refused). Safe to call from several threads
  // at once.
  virtual std::string describe(const extract::Payload& payload, const std::string& system_prompt,
                               const std::string& user_prompt,
                               const DescribeOptions& options = {}) = 0;

  // The same, with the reply's token probabilities when the options ask for
  // them and the server gives them.
  virtual ScoredReply describe_scored(const extract::Payload& payload,
                                      const std::string& system_prompt,
                                      const std::string& user_prompt,
                                      const DescribeOptions& options = {}) {
    return {describe(payload, system_prompt, user_prompt, options), {}};
  }

  // Returns when the server answers its model list; throws BackendError.
  virtual void health_check() = 0;
};

// How the backend waits between attempts; tests replace it.
using Sleeper = std::function<void(double seconds)>;

// The largest reply body taken from a model server: far above any real reply.
inline constexpr std::size_t MAX_REPLY_BYTES = 1u << 20;
// Deepest nesting taken in a model reply.
inline constexpr int MAX_REPLY_DEPTH = 64;

// How long a request waits for a server that answers "Loading model" (the
// server manager's own start time-out), and how often it asks /health.
struct LoadWait {
  double deadline_s = 120.0;
  double poll_s = 0.5;
};

// What the probe learned of the server: its model list, then /props
// (llama-server; in router mode asked for the chosen model), or /api/show
// (Ollama).
struct ServerTraits {
  bool grammar = false;       // takes llama.cpp's grammar field
  std::optional<bool> vision; // reads images; unknown when it does not say
  long n_ctx = 0;             // tokens one request may hold; 0 when unknown
  bool router = false;        // llama-server in router mode
  bool ollama = false;
  std::string model;   // the name requests carry
  bool listed = false; // the model list answered: the rest is known, not guessed
};

// The context Ollama gives a model unless told otherwise.
inline constexpr long OLLAMA_DEFAULT_CONTEXT = 4096;

// An OpenAI-compatible chat completion client bound to one endpoint and model
// (base_url, api_key, request_timeout, model, max_retries of the settings).
// Thread-safe: requests share nothing but the once-written grammar flag.
class OpenAICompatBackend : public VisionBackend {
public:
  explicit OpenAICompatBackend(config::Settings settings, Sleeper sleeper = {},
                               LoadWait load_wait = {});

  std::string describe(const extract::Payload& payload, const std::string& system_prompt,
                       const std::string& user_prompt,
                       const DescribeOptions& options = {}) override;
  ScoredReply describe_scored(const extract::Payload& payload, const std::string& system_prompt,
                              const std::string& user_prompt,
                              const DescribeOptions& options = {}) override;
  void health_check() override;

  // The request body describe would send (grammar support as probed so far).
  nlohmann::ordered_json build_body(const extract::Payload& payload,
                                    const std::string& system_prompt,
                                    const std::string& user_prompt, const DescribeOptions& options,
                                    bool with_grammar) const;

  // Asks the server's model list and /props (with the key) what it can do
  // and which model to name; a server or router model that is loading is
  // waited for. Kept once the list answered. Throws BackendError
  // (KeyRefused, Loading, NoSuchModel).
  ServerTraits traits();

  // Waits while the server answers "Loading model": true once /health says it
  // is ready, false when the wait's deadline passed. Throws BackendError when
  // the caller stops.
  bool wait_until_loaded();

private:
  ScoredReply attempt(const std::string& body, double timeout_seconds,
                      const nlohmann::ordered_json& schema);
  std::vector<std::string> auth_headers() const;
  ServerTraits probe();
  void forget_traits();
  void note_no_vision();

  config::Settings settings_;
  Sleeper sleeper_;
  LoadWait load_wait_;
  mutable std::mutex traits_lock_; // guards known_
  std::optional<ServerTraits> known_;
};

// The reply content with any <think>…</think> removed; an unclosed <think>
// leaves nothing (the answer never came).
std::string without_thinking(const std::string& content);

// A JSON object reply turned into the pipe-delimited line the profiles
// parse: the values of `schema`'s properties in its order, each on one line
// and without pipes. nullopt when `content` is no such object.
std::optional<std::string> schema_reply_line(const std::string& content,
                                             const nlohmann::ordered_json& schema);

// `text` cut, at a character boundary, so that a request of `prompt_bytes`
// besides it fits `n_ctx` tokens with `max_tokens` left to answer; as it is
// when n_ctx is unknown (0).
std::string fit_to_context(const std::string& text, std::size_t prompt_bytes, long n_ctx,
                           int max_tokens);

// True for the reply of a server that is still loading its model (llama-server
// answers every endpoint 503 "Loading model" then).
bool is_loading_reply(long status, const std::string& text);

// The largest max_tokens a naming reply of `fields` fields needs: every text
// field at its longest, with the separators and room to spare.
int naming_max_tokens(std::size_t fields);

// The backend the settings name; "openai_compat" is the only kind. Throws
// std::invalid_argument "Unknown backend: {backend}" for any other.
std::unique_ptr<VisionBackend> create_backend(const config::Settings& settings,
                                              Sleeper sleeper = {}, LoadWait load_wait = {});

} // namespace quillet::model
