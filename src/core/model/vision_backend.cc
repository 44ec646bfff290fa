#include "core/model/vision_backend.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "core/model/http_client.h"
#include "core/model/listener_owner.h"
#include "core/model/server_models.h"
#include "core/model/server_probe.h"
#include "core/util/cancel.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::model {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

void real_sleep(double seconds) {
  util::sleep_unless_cancelled(seconds);
}

auto log() {
  return util::logger("model");
}

} // namespace

// An empty sleeper falls back to real_sleep, since calling an empty std::function would throw
// std::bad_function_call at the first pause.
OpenAICompatBackend::OpenAICompatBackend(config::Settings settings, Sleeper sleeper,
                                         LoadWait load_wait)
    : settings_(std::move(settings)), sleeper_(sleeper ? std::move(sleeper) : Sleeper(real_sleep)),
      load_wait_(load_wait) {}

ordered_json OpenAICompatBackend::build_body(const extract::Payload& payload,
                                             const std::string& system_prompt,
                                             const std::string& user_prompt,
                                             const DescribeOptions& options,
                                             bool with_grammar) const {
  ordered_json content = ordered_json::array();
  if (payload.kind == "image") {
    content.push_back({{"type", "image_url"},
                       {"image_url", {{"url", "data:image/jpeg;base64," + payload.data}}}});
    content.push_back({{"type", "text"}, {"text", user_prompt}});
  } else {
    content.push_back(
        {{"type", "text"}, {"text", user_prompt + "\n\nFile content:\n" + payload.data}});
  }
  ordered_json messages = ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", system_prompt}});
  if (options.priming.is_array()) {
    for (const auto& m : options.priming) {
      messages.push_back(ordered_json::parse(m.dump()));
    }
  }
  messages.push_back({{"role", "user"}, {"content", content}});
  ordered_json body = ordered_json::object();
  {
    std::lock_guard lock(traits_lock_);
    body["model"] = known_ && !known_->model.empty() ? known_->model : settings_.model;
  }
  body["messages"] = std::move(messages);
  body["temperature"] = options.temperature;
  if (options.max_tokens != 0) {
    body["max_tokens"] = options.max_tokens;
  }
  // An answer without thinking, in both ways servers understand: a model
  // that thinks would otherwise spend the whole max_tokens on its thoughts.
  // A server ignores the field it does not know.
  body["chat_template_kwargs"] = {{"enable_thinking", false}};
  body["reasoning_effort"] = "none";
  if (options.logprobs) {
    body["logprobs"] = true;
  }
  if (with_grammar && !options.grammar.empty()) {
    body["grammar"] = options.grammar;
  } else if (!options.schema.is_null()) {
    body["response_format"] = {
        {"type", "json_schema"},
        {"json_schema", {{"name", "reply"}, {"strict", true}, {"schema", options.schema}}}};
  }
  return body;
}

std::vector<std::string> OpenAICompatBackend::auth_headers() const {
  return {"Authorization: Bearer " + settings_.api_key};
}

// Each ask gets 2 seconds, then sleeper_ pauses for poll_s; with the defaults and instant refusals
// that is about 240 asks in 120 s. The deadline is tested before an ask, so the wait can overrun
// it by one request and one pause.
bool OpenAICompatBackend::wait_until_loaded() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(load_wait_.deadline_s);
  const std::string url = server_root(settings_.base_url) + "/health";
  log()->info("model server is loading its model \u2014 waiting for it (up to {:.0f} s)",
              load_wait_.deadline_s);
  while (std::chrono::steady_clock::now() < deadline) {
    // Stays outside the try block below: its handler swallows std::exception, so a cancel thrown
    // in there would pass for a server still loading.
    if (util::cancel_requested()) {
      throw BackendError("model request stopped while the server was loading", Failure::Loading);
    }
    try {
      HttpRequest request;
      request.url = url;
      request.timeout_seconds = 2.0;
      http_request(request);
      log()->info("model server has loaded its model");
      return true;
    } catch (const std::exception&) {
      // Loading still, or restarting between two loads: ask again.
    }
    sleeper_(load_wait_.poll_s);
  }
  return false;
}

ServerTraits OpenAICompatBackend::traits() {
  {
    std::lock_guard lock(traits_lock_);
    if (known_) {
      return *known_;
    }
  }
  ServerTraits found = probe();
  if (found.listed) {
    std::lock_guard lock(traits_lock_);
    known_ = found;
  }
  return found;
}

void OpenAICompatBackend::forget_traits() {
  std::lock_guard lock(traits_lock_);
  known_.reset();
}

void OpenAICompatBackend::note_no_vision() {
  std::lock_guard lock(traits_lock_);
  if (known_) {
    known_->vision = false;
  }
}

ServerTraits OpenAICompatBackend::probe() {
  ServerTraits known;
  known.model = settings_.model;
  ModelList list;
  for (int round = 0;; ++round) {
    list = list_models(settings_.base_url, settings_.api_key, 2.0);
    if (list.key_refused) {
      throw BackendError(KEY_REFUSED_TEXT, Failure::KeyRefused);
    }
    if (list.loading) {
      if (round == 0 && wait_until_loaded()) {
        continue;
      }
      throw BackendError(LOADING_TEXT, Failure::Loading);
    }
    break;
  }
  if (!list.answered) {
    // Nothing answered: the request goes as configured, and the next one
    // asks again rather than remembering a server that was only restarting.
    log()->debug("model server list: no answer at {}", settings_.base_url);
    return known;
  }
  known.listed = true;
  known.router = list.router;
  known.ollama = list.ollama;
  const ModelChoice choice = choose_model(settings_.model, list);
  if (choice.pick == ModelPick::None) {
    throw BackendError(no_such_model_text(settings_.model), Failure::NoSuchModel);
  }
  known.model = choice.name;
  if (choice.pick == ModelPick::OnlyModel || choice.pick == ModelPick::OnlyVisionModel) {
    log()->info("the model server has no model named {}; using its {} {}", settings_.model,
                choice.pick == ModelPick::OnlyModel ? "only model" : "only model for images",
                choice.name);
  }
  const ServedModel* served = nullptr;
  for (const auto& m : list.models) {
    if (m.id == known.model) {
      served = &m;
    }
  }
  if (served) {
    known.vision = served->vision;
  }
  if (list.router && served && served->status == "loading") {
    // A router model on its way in: waited for like a loading server.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(load_wait_.deadline_s);
    bool loaded = false;
    while (!loaded && std::chrono::steady_clock::now() < deadline) {
      if (util::cancel_requested()) {
        throw BackendError("model request stopped while the model was loading", Failure::Loading);
      }
      sleeper_(load_wait_.poll_s);
      const ModelList again = list_models(settings_.base_url, settings_.api_key, 2.0);
      for (const auto& m : again.models) {
        loaded = loaded || (m.id == known.model && m.status != "loading");
      }
    }
    if (!loaded) {
      throw BackendError(LOADING_TEXT, Failure::Loading);
    }
  }
  if (list.ollama) {
    known.n_ctx = OLLAMA_DEFAULT_CONTEXT;
    log()->debug("model server: Ollama, model {}, no grammar (JSON schema instead)", known.model);
    return known;
  }
  // llama-server takes llama.cpp grammars, in every mode.
  known.grammar = list.llama;
  for (int round = 0;; ++round) {
    HttpRequest request;
    request.url = server_root(settings_.base_url) + "/props";
    if (list.router) {
      request.url += "?model=" + url_encode(known.model);
    }
    request.headers = auth_headers();
    // A router answers for a model once it has loaded it, which takes as
    // long as a server's own start.
    request.timeout_seconds = list.router ? load_wait_.deadline_s : 2.0;
    request.max_body_bytes = MAX_REPLY_BYTES;
    HttpResponse response;
    try {
      response = http_request(request, true);
    } catch (const std::exception& e) {
      log()->debug("llama-server /props: no answer ({})", e.what());
      // What the list said is kept; a server that says nothing more is
      // asked again next time only when the list did not say it is llama-server.
      known.listed = list.llama;
      return known;
    }
    if (response.status == 401 || response.status == 403) {
      throw BackendError(KEY_REFUSED_TEXT, Failure::KeyRefused);
    }
    if (is_loading_reply(response.status, response.body)) {
      if (round == 0 && wait_until_loaded()) {
        continue;
      }
      throw BackendError(LOADING_TEXT, Failure::Loading);
    }
    known.grammar = known.grammar || response.status < 400;
    if (response.status < 400) {
      json props;
      try {
        props = util::parse_json_text(response.body, {MAX_REPLY_BYTES, MAX_REPLY_DEPTH});
      } catch (const std::exception&) {
        // Answered, but not readably: grammar yes, the rest unknown.
      }
      if (props.is_object() && props.contains("modalities") && props["modalities"].is_object()) {
        const json& vision_flag = props["modalities"].value("vision", json());
        if (vision_flag.is_boolean()) {
          known.vision = vision_flag.get<bool>();
        }
      }
      if (props.is_object() && props.contains("default_generation_settings") &&
          props["default_generation_settings"].is_object()) {
        // The context of one slot: what a single request may hold.
        const json& n_ctx = props["default_generation_settings"].value("n_ctx", json());
        if (n_ctx.is_number_integer()) {
          known.n_ctx = n_ctx.get<long>();
        }
      }
    }
    break;
  }
  log()->debug("model server: model {}{}; grammar {}; vision {}; context {}", known.model,
               known.router ? " (router)" : "", known.grammar ? "yes" : "no",
               known.vision ? (*known.vision ? "yes" : "no") : "unknown", known.n_ctx);
  return known;
}

namespace {

// A reply cut short by its max_tokens bound: a failure of its own that no
// retry can mend.
class ReplyCut : public std::runtime_error {
public:
  explicit ReplyCut(const char* text = REPLY_CUT_TEXT, Failure failure = Failure::ReplyCut)
      : std::runtime_error(text), failure_(failure) {}
  Failure failure() const { return failure_; }

private:
  Failure failure_;
};

// The figures of llama-server's exceed_context_size_error, when `body` is one.
std::optional<std::pair<long, long>> context_overflow(const std::string& body) {
  if (body.find("exceed_context_size_error") == std::string::npos) {
    return std::nullopt;
  }
  long prompt = 0;
  long context = 0;
  try {
    // The error text is "Error code: 400 - " and the server's body.
    const auto start = body.find('{');
    const json reply = util::parse_json_text(start == std::string::npos ? body : body.substr(start),
                                             {MAX_REPLY_BYTES, MAX_REPLY_DEPTH});
    const json& error = reply.is_object() && reply.contains("error") ? reply["error"] : reply;
    if (error.is_object()) {
      prompt = error.value("n_prompt_tokens", 0L);
      context = error.value("n_ctx", 0L);
    }
  } catch (const std::exception&) {
    // The figures are unknown; the words still say what to do.
  }
  return std::make_pair(prompt, context);
}

} // namespace

bool fails_every_file(Failure failure) {
  return failure == Failure::KeyRefused || failure == Failure::NoSuchModel ||
         failure == Failure::Foreign;
}

std::string too_long_text(long prompt_tokens, long context_tokens) {
  const std::string needs =
      prompt_tokens > 0 ? std::to_string(prompt_tokens) + " tokens" : "more tokens";
  const std::string holds =
      context_tokens > 0 ? std::to_string(context_tokens) : std::string("fewer");
  return "This file needs " + needs + " but the model server holds " + holds +
         " \u2014 start llama-server with a larger --ctx-size (or set num_ctx in Ollama), or "
         "lower the image quality in Settings";
}

// The text is needed beside the status because a 503 can also come from an overloaded server,
// which is not waited for. describe and health_check pass the exception's message here, traits the
// reply body.
bool is_loading_reply(long status, const std::string& text) {
  return status == 503 && text.find("Loading model") != std::string::npos;
}

// A field needs 47 + 3 = 50 tokens at most, so 64 leaves 14 spare. Three fields give 64 * 3 + 32 =
// 224; zero counts as one and gives 96.
int naming_max_tokens(std::size_t fields) {
  // A text field holds at most 47 characters (a token can be one character)
  // and a separator " | " takes up to three tokens.
  return 64 * static_cast<int>(std::max<std::size_t>(1, fields)) + 32;
}

std::string without_thinking(const std::string& content) {
  std::string out = content;
  for (;;) {
    const auto open = out.find("<think>");
    if (open == std::string::npos) {
      break;
    }
    const auto close = out.find("</think>", open);
    if (close == std::string::npos) {
      out.erase(open); // the thoughts ran to the end: no answer after them
      break;
    }
    out.erase(open, close + 8 - open);
  }
  // A template that opens the thoughts itself leaves only the closing tag.
  if (const auto close = out.find("</think>"); close != std::string::npos) {
    out.erase(0, close + 8);
  }
  return out;
}

std::optional<std::string> schema_reply_line(const std::string& content,
                                             const ordered_json& schema) {
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) {
    return std::nullopt;
  }
  std::string text = util::trim(content);
  // Some models wrap the object in a code fence even under a schema.
  if (text.rfind("```", 0) == 0) {
    const auto start = text.find('{');
    const auto end = text.rfind('}');
    if (start == std::string::npos || end == std::string::npos || end < start) {
      return std::nullopt;
    }
    text = text.substr(start, end - start + 1);
  }
  json reply;
  try {
    reply = util::parse_json_text(text, {MAX_REPLY_BYTES, MAX_REPLY_DEPTH});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!reply.is_object()) {
    return std::nullopt;
  }
  std::string line;
  bool first = true;
  for (const auto& [name, property] : schema["properties"].items()) {
    std::string value = "unknown";
    if (reply.contains(name)) {
      const json& v = reply[name];
      if (v.is_string()) {
        value = v.get<std::string>();
      } else if (v.is_number()) {
        value = v.dump();
      }
    }
    // One line, and no pipe: the line is split at " | ".
    for (char& c : value) {
      if (c == '|' || c == '\n' || c == '\r' || c == '\t') {
        c = ' ';
      }
    }
    value = util::trim(value);
    line += (first ? "" : " | ") + (value.empty() ? std::string("unknown") : value);
    first = false;
  }
  return line;
}

std::string fit_to_context(const std::string& text, std::size_t prompt_bytes, long n_ctx,
                           int max_tokens) {
  if (n_ctx <= 0) {
    return text;
  }
  // A token is seldom less than three bytes of UTF-8 (English averages about
  // four); the estimate errs on the side of fitting. A margin covers the
  // chat template's own tokens.
  constexpr long BYTES_PER_TOKEN = 3;
  constexpr long TEMPLATE_TOKENS = 96;
  const long prompt_tokens = static_cast<long>(prompt_bytes) / BYTES_PER_TOKEN;
  const long room = n_ctx - std::max(0, max_tokens) - prompt_tokens - TEMPLATE_TOKENS;
  const long room_bytes = std::max(0L, room) * BYTES_PER_TOKEN;
  if (static_cast<long>(text.size()) <= room_bytes) {
    return text;
  }
  return util::take_bytes(text, static_cast<std::size_t>(room_bytes));
}

std::vector<std::optional<double>> value_confidences(const ScoredReply& reply,
                                                     const std::vector<std::string>& values) {
  std::vector<std::optional<double>> out(values.size());
  if (reply.tokens.empty()) {
    return out;
  }
  // Where each token starts in the text the tokens make up.
  std::string written;
  std::vector<std::size_t> starts;
  for (const auto& t : reply.tokens) {
    starts.push_back(written.size());
    written += t.text;
  }
  std::size_t from = 0;
  for (std::size_t v = 0; v < values.size(); ++v) {
    const std::string value = util::trim(values[v]);
    if (value.empty()) {
      continue;
    }
    const auto at = written.find(value, from);
    if (at == std::string::npos) {
      continue;
    }
    const std::size_t end = at + value.size();
    from = end;
    double sum = 0;
    int count = 0;
    for (std::size_t k = 0; k < reply.tokens.size(); ++k) {
      const std::size_t token_end = starts[k] + reply.tokens[k].text.size();
      if (token_end > at && starts[k] < end) {
        sum += reply.tokens[k].logprob;
        ++count;
      }
    }
    if (count > 0) {
      out[v] = std::exp(sum / count);
    }
  }
  return out;
}

ScoredReply OpenAICompatBackend::attempt(const std::string& body, double timeout_seconds,
                                         const ordered_json& schema) {
  HttpRequest request;
  request.method = "POST";
  request.url = api_url(settings_.base_url, "/chat/completions");
  request.headers = auth_headers();
  request.headers.push_back("Content-Type: application/json");
  request.body = body;
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = MAX_REPLY_BYTES;
  HttpResponse response = http_request(request);
  json reply;
  try {
    reply = util::parse_json_text(response.body, {MAX_REPLY_BYTES, MAX_REPLY_DEPTH});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("unreadable reply from the model server: ") + e.what());
  }
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty()) {
    throw std::runtime_error("unreadable reply from the model server: no choices");
  }
  const json& choice = reply["choices"][0];
  if (reply.contains("usage") && reply["usage"].is_object()) {
    const json& usage = reply["usage"];
    long cached = 0;
    if (usage.contains("prompt_tokens_details") && usage["prompt_tokens_details"].is_object()) {
      cached = usage["prompt_tokens_details"].value("cached_tokens", 0L);
    }
    log()->debug("model reply: {} prompt tokens ({} from the cache), {} completion tokens",
                 usage.value("prompt_tokens", 0L), cached, usage.value("completion_tokens", 0L));
  }
  std::string text;
  bool thought = false;
  if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
    const json& message = choice["message"];
    const json& content = message.value("content", json());
    if (content.is_string()) {
      text = content.get<std::string>();
    }
    // llama-server returns the thoughts as reasoning_content, Ollama as reasoning.
    for (const char* field : {"reasoning_content", "reasoning"}) {
      const json& thoughts = message.value(field, json());
      thought = thought || (thoughts.is_string() && !thoughts.get<std::string>().empty());
    }
  }
  thought = thought || text.find("<think>") != std::string::npos ||
            text.find("</think>") != std::string::npos;
  text = util::trim(util::sanitize_utf8(without_thinking(text)));
  const bool cut = choice.is_object() && choice.value("finish_reason", json()) == "length";
  if (text.empty() && thought) {
    // Thoughts and no answer: the thinking took the whole bound (or the
    // model stopped after it).
    throw ReplyCut(THINKING_TEXT, Failure::Thinking);
  }
  if (cut) {
    throw ReplyCut();
  }
  if (text.empty()) {
    throw std::runtime_error("model returned an empty reply");
  }
  ScoredReply out;
  out.text = text;
  if (!schema.is_null()) {
    if (auto line = schema_reply_line(text, schema)) {
      out.text = *line;
    }
  }
  // llama-server and Ollama give {"logprobs": {"content": [{"token", "logprob"}, ...]}}.
  if (choice.contains("logprobs") && choice["logprobs"].is_object() &&
      choice["logprobs"].contains("content") && choice["logprobs"]["content"].is_array()) {
    for (const auto& t : choice["logprobs"]["content"]) {
      if (t.is_object() && t.value("token", json()).is_string() &&
          t.value("logprob", json()).is_number()) {
        out.tokens.push_back({t["token"].get<std::string>(), t["logprob"].get<double>()});
      }
    }
  }
  return out;
}

std::string OpenAICompatBackend::describe(const extract::Payload& payload,
                                          const std::string& system_prompt,
                                          const std::string& user_prompt,
                                          const DescribeOptions& options) {
  return describe_scored(payload, system_prompt, user_prompt, options).text;
}

ScoredReply OpenAICompatBackend::describe_scored(const extract::Payload& payload,
                                                 const std::string& system_prompt,
                                                 const std::string& user_prompt,
                                                 const DescribeOptions& options) {
  if (auto foreign = foreign_listener_text(settings_.base_url)) {
    throw BackendError(*foreign, Failure::Foreign);
  }
  const ServerTraits server = traits();
  const bool is_image = payload.kind == "image";
  if (is_image && server.vision == false) {
    throw BackendError(NO_VISION_TEXT, Failure::NoVision);
  }
  const bool with_grammar = !options.grammar.empty() && server.grammar;
  // Only the file's text is cut to fit the context, never the prompts: a
  // server that cuts a long request itself (Ollama) cuts from the front,
  // where the instructions are.
  extract::Payload sent = payload;
  if (!is_image && server.n_ctx > 0) {
    std::size_t prompt_bytes = system_prompt.size() + user_prompt.size();
    if (options.priming.is_array()) {
      prompt_bytes += options.priming.dump().size();
    }
    // A grammar costs no prompt tokens; some servers show a schema to the model.
    if (!with_grammar && !options.schema.is_null()) {
      prompt_bytes += options.schema.dump().size();
    }
    sent.data = fit_to_context(payload.data, prompt_bytes, server.n_ctx, options.max_tokens);
    if (sent.data.size() < payload.data.size()) {
      log()->debug("file text cut from {} to {} bytes to fit the model's context of {} tokens",
                   payload.data.size(), sent.data.size(), server.n_ctx);
    }
  }
  const ordered_json schema_sent =
      with_grammar || options.schema.is_null() ? ordered_json() : options.schema;
  const std::string body = build_body(sent, system_prompt, user_prompt, options, with_grammar)
                               .dump(-1, ' ', false, json::error_handler_t::replace);
  auto log = util::logger("model");
  log->debug("model request: POST {} model={} kind={} grammar={} schema={} max_tokens={} ({} "
             "bytes)",
             api_url(settings_.base_url, "/chat/completions"), server.model, payload.kind,
             with_grammar, !schema_sent.is_null(), options.max_tokens, body.size());
  const long attempts = std::max<long>(1, settings_.max_retries + 1);
  // The time-out bounds the whole exchange, retries included: a server that
  // trickles its reply costs one time-out, not one per attempt.
  const bool bounded = settings_.request_timeout > 0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(bounded ? settings_.request_timeout : 0.0);
  std::string last_error;
  Failure last_failure = Failure::Other;
  bool waited_for_load = false;
  for (long n = 1; n <= attempts; ++n) {
    double timeout = 0;
    if (bounded) {
      timeout = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (timeout <= 0) {
        last_failure = Failure::TimedOut;
        if (last_error.empty()) {
          last_error = "Request timed out";
        }
        break;
      }
    }
    try {
      return attempt(body, timeout, schema_sent);
    } catch (const HttpError& e) {
      last_error = e.what();
      log->debug("model request attempt {} of {} failed: {}", n, attempts, last_error);
      if (e.status() == 401 || e.status() == 403) {
        throw BackendError(KEY_REFUSED_TEXT, Failure::KeyRefused);
      }
      if (e.status() >= 500 &&
          last_error.find("image input is not supported") != std::string::npos) {
        note_no_vision();
        throw BackendError(NO_VISION_TEXT, Failure::NoVision);
      }
      if (e.status() == 400) {
        if (auto overflow = context_overflow(last_error)) {
          throw BackendError(too_long_text(overflow->first, overflow->second), Failure::TooLong);
        }
      }
      if (is_unknown_model_reply(e.status(), last_error)) {
        // The server's list changed since it was read: read it anew next time.
        forget_traits();
        throw BackendError(no_such_model_text(server.model), Failure::NoSuchModel);
      }
      if (is_loading_reply(e.status(), last_error)) {
        // The server's state, not the file's: wait for the load, then send
        // the file again as if for the first time.
        if (waited_for_load || !wait_until_loaded()) {
          throw BackendError(LOADING_TEXT, Failure::Loading);
        }
        waited_for_load = true;
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(bounded ? settings_.request_timeout : 0.0);
        n = 0;
        continue;
      }
      if (e.kind() == HttpError::Kind::Other && last_error == "reply too large") {
        throw BackendError(TOO_LARGE_TEXT, Failure::TooLarge);
      }
      last_failure = e.refused()                            ? Failure::Refused
                     : e.kind() == HttpError::Kind::Timeout ? Failure::TimedOut
                     : e.status() >= 500                    ? Failure::ServerError
                                                            : Failure::Other;
    } catch (const ReplyCut& e) {
      log->debug("model request attempt {} of {}: {}", n, attempts, e.what());
      throw BackendError(e.what(), e.failure());
    } catch (const std::exception& e) {
      last_error = e.what();
      last_failure = Failure::Other;
      log->debug("model request attempt {} of {} failed: {}", n, attempts, last_error);
    }
    if (util::cancel_requested()) {
      // The caller stopped: no further attempt, whatever the error was.
      throw BackendError("model request stopped: " + last_error, last_failure);
    }
    if (last_failure == Failure::TimedOut) {
      break; // the deadline is spent
    }
    if (n < attempts) {
      sleeper_(1.5 * static_cast<double>(n));
    }
  }
  if (last_failure == Failure::Refused) {
    throw ServerRefusedError("model request failed after retries: " + last_error);
  }
  throw BackendError("model request failed after retries: " + last_error, last_failure);
}

void OpenAICompatBackend::health_check() {
  // Before anything is sent, the key included.
  if (auto foreign = foreign_listener_text(settings_.base_url)) {
    throw BackendError(*foreign, Failure::Foreign);
  }
  for (int round = 0;; ++round) {
    HttpRequest request;
    request.url = api_url(settings_.base_url, "/models");
    request.headers = auth_headers();
    request.timeout_seconds = settings_.request_timeout;
    request.max_body_bytes = MAX_REPLY_BYTES;
    try {
      http_request(request);
    } catch (const HttpError& e) {
      if (e.status() == 401 || e.status() == 403) {
        throw BackendError(KEY_REFUSED_TEXT, Failure::KeyRefused);
      }
      if (is_loading_reply(e.status(), e.what())) {
        if (round == 0 && wait_until_loaded()) {
          continue;
        }
        throw BackendError(LOADING_TEXT, Failure::Loading);
      }
      throw BackendError("Cannot reach model server at " + settings_.base_url + ": " + e.what() +
                             "\nIs llama-server / Ollama running?",
                         e.refused() ? Failure::Refused : Failure::Other);
    } catch (const std::exception& e) {
      throw BackendError("Cannot reach model server at " + settings_.base_url + ": " + e.what() +
                         "\nIs llama-server / Ollama running?");
    }
    break;
  }
  // The key and the model name are checked here, once for a whole run: the
  // model list is public on llama-server, /props is not.
  traits();
}

std::unique_ptr<VisionBackend> create_backend(const config::Settings& settings, Sleeper sleeper,
                                              LoadWait load_wait) {
  if (settings.backend != "openai_compat") {
    throw std::invalid_argument("Unknown backend: " + settings.backend);
  }
  return std::make_unique<OpenAICompatBackend>(settings, std::move(sleeper), load_wait);
}

} // namespace quillet::model
