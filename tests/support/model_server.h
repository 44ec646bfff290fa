#pragma once
// The test model server: a real HTTP server on loopback that plays the model
// server (llama-server's /health, /props, /v1/models, /v1/chat/completions)
// and the embedding server (Ollama's /api/embed, /api/tags). Behaviour is
// scripted per test; every request is recorded.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quillet::test_support {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> params; // the query's
  nlohmann::json json() const;               // the body parsed, or null
};

// A scripted answer to chat completions. A rule matches when every text of
// `contains` occurs in the raw request body and `has_image` (when set) agrees.
struct ReplyRule {
  std::vector<std::string> contains;
  std::optional<bool> has_image;
  std::string reply;        // the message content
  int status = 200;         // an error status replies with an error body instead
  double delay_seconds = 0; // before answering
  int times = -1;           // how often the rule applies; -1 always

  static ReplyRule from_json(const nlohmann::json& j);
};

// A model the Ollama side lists (/api/tags) and describes (/api/show).
struct OllamaModel {
  std::string name;
  bool vision = false; // "vision" among its capabilities
};

// A model llama-server lists in router mode (/v1/models), with its status
// ("loaded", "loading", "unloaded", "sleeping") and whether it takes images.
struct RouterModel {
  std::string id;
  std::string status = "loaded";
  bool vision = true;
};

struct ModelServerOptions {
  int port = 0;      // 0: any free port
  bool props = true; // false: /props answers 404, like a non-llama server
  // Like llama-server loading its model: for this long after start every
  // endpoint, /health included, answers 503 "Loading model".
  double load_seconds = 0;
  // Like llama-server --api-key: every endpoint but /health answers 401
  // "Invalid API Key" unless the request carries "Authorization: Bearer KEY".
  std::string api_key;
  // false: like llama-server without --mmproj — /props says
  // "modalities":{"vision":false} and image requests answer 500.
  bool vision = true;
  // true: like a model that ignores the format when no grammar is sent — the
  // reply runs until max_tokens (or the context, 8,192 tokens) and says
  // finish_reason "length".
  bool runaway_without_grammar = false;
  // Like llama-server in router mode (started without -m): /v1/models lists
  // these with status and input modalities, /props answers only with
  // ?model= naming one of them, and a chat request must name one (else 400
  // "model '…' not found"). A "loading" model turns "loaded" after
  // load_seconds.
  std::vector<RouterModel> router_models;
  // Like Ollama's OpenAI-compatible endpoint: /props answers 404, /v1/models
  // lists ollama_models and the embedding models, a chat request must name
  // one of them (else 404), `grammar` is ignored and a response_format JSON
  // schema is honoured (the reply is a JSON object).
  bool ollama = false;
  // Like a thinking model: "reasoning_content" (llama-server) or "reasoning"
  // (Ollama) carries its thoughts, "tags" writes them as <think>…</think> in
  // the content. Unless the request turns thinking off
  // (chat_template_kwargs.enable_thinking false, or reasoning_effort
  // "none"), it thinks until max_tokens: empty content, finish_reason
  // "length". Told not to, "tags" still writes an empty <think></think>.
  std::string thinking;
  // When set, like llama-server with this context per slot: /props says so,
  // and a request estimated above it (a token per three bytes of its
  // messages) answers 400 exceed_context_size_error.
  int context_tokens = 0;
  std::vector<OllamaModel> ollama_models; // listed with the embedding models
  double show_delay_seconds = 0;          // before each /api/show answer, like a busy Ollama
  // Like a server asked for logprobs: each reply carries its tokens (a word
  // or a separator each) with their log probabilities, low for the tokens of
  // `doubtful_words`. Off: no probabilities, whatever the request asks.
  bool logprobs = false;
  std::vector<std::string> doubtful_words;
  std::vector<std::string> embed_models = {"qwen3-embedding:0.6b"}; // /api/tags
  int embed_dims = 64;

  static ModelServerOptions from_json(const nlohmann::json& j);
};

class ModelServer {
public:
  explicit ModelServer(ModelServerOptions options = {});
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Binds 127.0.0.1 and serves on a background thread; throws on failure.
  void start();
  void stop();

  int port() const { return port_; }
  std::string root_url() const; // http://127.0.0.1:PORT
  std::string base_url() const; // http://127.0.0.1:PORT/v1

  void add_rule(ReplyRule rule);
  void set_props(bool available);
  // Called before each request is answered, with the running count.
  void set_on_request(std::function<void(int count, const RecordedRequest&)> hook);

  std::vector<RecordedRequest> requests(const std::string& path = {}) const;
  int count(const std::string& path) const;
  void clear_requests();
  // The chat requests answered so far, as parsed JSON.
  std::vector<nlohmann::json> chat_bodies() const;

private:
  void install_routes();
  nlohmann::json answer_chat(const RecordedRequest& request, int* status);

  ModelServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  double started_at_ = 0;
  mutable std::mutex lock_; // guards rules_, requests_, props_, on_request_
  std::vector<ReplyRule> rules_;
  std::vector<RecordedRequest> requests_;
  bool props_ = true;
  std::function<void(int, const RecordedRequest&)> on_request_;
  std::atomic<bool> stopping_{false}; // cuts scripted delays short
};

// The reply the server gives when no rule matches: plausible fields derived
// from what the request asks for and the content it carries, so names depend
// on content. Routers get "document" for text and "other" for images. A
// request with a grammar gets free-text values that its `text` rule allows
// (letters it does not admit are left out, as a grammar-bound model leaves
// them out).
std::string default_reply(const nlohmann::json& chat_request);

// The same values as a JSON object of the request's response_format schema.
nlohmann::json default_schema_reply(const nlohmann::json& chat_request);

// A deterministic unit vector of hashed word counts.
std::vector<float> embed_text(const std::string& text, int dims);

// A loopback port that nothing listens on (bound, then released).
int unused_port();
// The base URL ("http://127.0.0.1:<port>/v1") of such a port: an endpoint
// where no model answers.
std::string unused_base_url();

} // namespace quillet::test_support
