/*
 * Sends chat completions to an OpenAI-compatible server and sorts what goes wrong into
 * BackendError kinds. describe drives the work: traits probes the server when a grammar is wanted,
 * build_body makes the JSON once, and attempt posts it and picks out the reply text until one
 * comes, a failure ends the call, or time or attempts run out. A server still loading its model
 * sends describe, traits and health_check alike into wait_until_loaded. What the server can do is
 * remembered in two atomics, which later calls read instead of probing again.
 */
#include "core/model/vision_backend.h"

#include <chrono>
#include <thread>

#include "core/model/http_client.h"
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
  return util::logger("corvane");
}

} // namespace

// An empty sleeper falls back to real_sleep, since calling an empty std::function would throw
// std::bad_function_call at the first pause.
OpenAICompatBackend::OpenAICompatBackend(config::Settings settings, Sleeper sleeper,
                                         LoadWait load_wait)
    : settings_(std::move(settings)), sleeper_(sleeper ? std::move(sleeper) : Sleeper(real_sleep)),
      load_wait_(load_wait) {}

// Priming messages go between the system prompt and the user's message, so they read as earlier
// turns of the chat.
ordered_json OpenAICompatBackend::build_body(const extract::Payload& payload,
                                             const std::string& system_prompt,
                                             const std::string& user_prompt,
                                             const DescribeOptions& options,
                                             bool with_grammar) const {
  ordered_json content = ordered_json::array();
  // Image data goes behind the URL prefix unchanged, so it must already be base64 text of a JPEG.
  // Any other kind is joined to the prompt as plain text.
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
  body["model"] = settings_.model;
  body["messages"] = std::move(messages);
  body["temperature"] = options.temperature;
  if (options.max_tokens != 0) {
    body["max_tokens"] = options.max_tokens;
  }
  if (with_grammar && !options.grammar.empty()) {
    body["grammar"] = options.grammar;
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

// A non-zero grammar_state_ means /props was answered before, so no request is made. vision_state_
// is read separately because describe may have set it since, when the server turned an image down.
ServerTraits OpenAICompatBackend::traits() {
  ServerTraits known;
  const int grammar = grammar_state_.load();
  const int vision = vision_state_.load();
  if (grammar != 0) {
    known.grammar = grammar == 1;
    if (vision != 0) {
      known.vision = vision == 1;
    }
    return known;
  }
  // Two rounds at most: the first may wait for a load and ask again, while a second loading reply
  // ends in an error instead of another full wait.
  for (int round = 0;; ++round) {
    HttpRequest request;
    request.url = server_root(settings_.base_url) + "/props";
    request.headers = auth_headers();
    request.timeout_seconds = 2.0;
    request.max_body_bytes = MAX_REPLY_BYTES;
    HttpResponse response;
    try {
      response = http_request(request, true);
    } catch (const std::exception& e) {
      // Nothing answered: say "no grammar" for this request, but ask again
      // next time rather than remembering a server that was only restarting.
      log()->debug("grammar support (llama-server /props): unknown ({})", e.what());
      return known;
    }
    // Comes before the grammar test, where a status of 400 or more counts as no support: a refused
    // key would otherwise be remembered as a server without grammars.
    if (response.status == 401 || response.status == 403) {
      throw BackendError(KEY_REFUSED_TEXT, Failure::KeyRefused);
    }
    if (is_loading_reply(response.status, response.body)) {
      if (round == 0 && wait_until_loaded()) {
        continue;
      }
      throw BackendError(LOADING_TEXT, Failure::Loading);
    }
    // A 200 means grammar support and a 404 none, and either is kept for the life of this object.
    // Vision comes from the body alone and stays unknown unless modalities holds a real boolean.
    known.grammar = response.status < 400;
    if (known.grammar) {
      json props;
      try {
        props = util::parse_json_text(response.body, {MAX_REPLY_BYTES, MAX_REPLY_DEPTH});
      } catch (const std::exception&) {
        // Answered, but not readably: grammar yes, vision unknown.
      }
      if (props.is_object() && props.contains("modalities") && props["modalities"].is_object()) {
        const json& vision_flag = props["modalities"].value("vision", json());
        if (vision_flag.is_boolean()) {
          known.vision = vision_flag.get<bool>();
        }
      }
    }
    break;
  }
  log()->debug("grammar support (llama-server /props): {}; vision: {}",
               known.grammar ? "True" : "False",
               known.vision ? (*known.vision ? "yes" : "no") : "unknown");
  // Reached only with an answer in hand; the return and the throws above store nothing, so the
  // next call asks afresh.
  grammar_state_.store(known.grammar ? 1 : 2);
  if (known.vision) {
    vision_state_.store(*known.vision ? 1 : 2);
  }
  return known;
}

namespace {

// A reply cut short by its max_tokens bound: a failure of its own that no
// retry can mend.
class ReplyCut : public std::runtime_error {
public:
  ReplyCut() : std::runtime_error(REPLY_CUT_TEXT) {}
};

} // namespace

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

// Makes one POST and leaves retrying to describe, which decides by exception type: HttpError for
// the exchange, ReplyCut for a reply at its token limit, std::runtime_error for a reply without
// usable text.
std::string OpenAICompatBackend::attempt(const std::string& body, double timeout_seconds) {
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
  std::string text;
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
      !reply["choices"].empty()) {
    const json& choice = reply["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
      // The json() default lets a missing or null content pass as no text; asking value() for a
      // string would throw a type error on null.
      const json& content = choice["message"].value("content", json());
      if (content.is_string()) {
        text = content.get<std::string>();
      }
    }
    // Tested before the empty-text check, so a reply that used up its tokens without any content
    // counts as cut, which ends the request, and not as empty, which is retried.
    if (choice.is_object() && choice.value("finish_reason", json()) == "length") {
      throw ReplyCut();
    }
  } else {
    throw std::runtime_error("unreadable reply from the model server: no choices");
  }
  text = util::trim(util::sanitize_utf8(text));
  if (text.empty()) {
    throw std::runtime_error("model returned an empty reply");
  }
  return text;
}

std::string OpenAICompatBackend::describe(const extract::Payload& payload,
                                          const std::string& system_prompt,
                                          const std::string& user_prompt,
                                          const DescribeOptions& options) {
  // The grammar probe also tells whether the server reads images; a request
  // without a grammar goes by what is known already.
  ServerTraits server;
  if (!options.grammar.empty()) {
    server = traits();
  } else if (const int vision = vision_state_.load(); vision != 0) {
    server.vision = vision == 1;
  }
  const bool is_image = payload.kind == "image";
  // vision is an optional, so this holds only for a known no. A server not yet known gets the
  // image and shows by its answer whether it can read it.
  if (is_image && server.vision == false) {
    throw BackendError(NO_VISION_TEXT, Failure::NoVision);
  }
  const bool with_grammar = !options.grammar.empty() && server.grammar;
  // The replace handler turns invalid UTF-8 into U+FFFD where dump would by default throw.
  const std::string body = build_body(payload, system_prompt, user_prompt, options, with_grammar)
                               .dump(-1, ' ', false, json::error_handler_t::replace);
  auto log = util::logger("corvane");
  log->debug("model request: POST {} model={} kind={} grammar={} max_tokens={} ({} bytes)",
             api_url(settings_.base_url, "/chat/completions"), settings_.model, payload.kind,
             with_grammar, options.max_tokens, body.size());
  // max_retries counts the tries after the first: 2 gives three attempts, and 0 or less still
  // gives one.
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
      // Each attempt gets what is left: with a 60 s time-out, a failure after 20 s and a pause of
      // 1.5 s leave 38.5 s for the second.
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
      return attempt(body, timeout);
    } catch (const HttpError& e) {
      last_error = e.what();
      log->debug("model request attempt {} of {} failed: {}", n, attempts, last_error);
      if (e.status() == 401 || e.status() == 403) {
        throw BackendError(KEY_REFUSED_TEXT, Failure::KeyRefused);
      }
      if (e.status() >= 500 &&
          last_error.find("image input is not supported") != std::string::npos) {
        // Remembering the refusal makes later image requests fail before they are sent.
        vision_state_.store(2);
        throw BackendError(NO_VISION_TEXT, Failure::NoVision);
      }
      if (is_loading_reply(e.status(), last_error)) {
        // The server's state, not the file's: wait for the load, then send
        // the file again as if for the first time.
        if (waited_for_load || !wait_until_loaded()) {
          throw BackendError(LOADING_TEXT, Failure::Loading);
        }
        waited_for_load = true;
        // The load may have outlasted the old deadline, so the request gets a full time-out again.
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(bounded ? settings_.request_timeout : 0.0);
        // The loop's ++n makes this 1, so attempts spent before the load don't count.
        // waited_for_load keeps this restart to one per call.
        n = 0;
        continue;
      }
      if (e.kind() == HttpError::Kind::Other && last_error == "reply too large") {
        throw BackendError(TOO_LARGE_TEXT, Failure::TooLarge);
      }
      // The order decides: refusal, then time-out, then status. A 502 becomes ServerError and a
      // 404 Other, and both are tried again while attempts remain.
      last_failure = e.refused()                            ? Failure::Refused
                     : e.kind() == HttpError::Kind::Timeout ? Failure::TimedOut
                     : e.status() >= 500                    ? Failure::ServerError
                                                            : Failure::Other;
    } catch (const ReplyCut& e) {
      // This handler must stay ahead of the std::exception one, which would also match ReplyCut
      // and retry it.
      log->debug("model request attempt {} of {}: the reply reached max_tokens", n, attempts);
      throw BackendError(REPLY_CUT_TEXT, Failure::ReplyCut);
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
      // The pause grows with the attempt number: 1.5 s, 3 s, 4.5 s. It counts against the
      // deadline.
      sleeper_(1.5 * static_cast<double>(n));
    }
  }
  if (last_failure == Failure::Refused) {
    throw ServerRefusedError("model request failed after retries: " + last_error);
  }
  throw BackendError("model request failed after retries: " + last_error, last_failure);
}

// Sends the key along, so a wrong one shows here too. Apart from one wait for a loading server, no
// failure is retried.
void OpenAICompatBackend::health_check() {
  for (int round = 0;; ++round) {
    HttpRequest request;
    request.url = api_url(settings_.base_url, "/models");
    request.headers = auth_headers();
    request.timeout_seconds = settings_.request_timeout;
    request.max_body_bytes = MAX_REPLY_BYTES;
    try {
      http_request(request);
      return;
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
  }
}

std::unique_ptr<VisionBackend> create_backend(const config::Settings& settings, Sleeper sleeper,
                                              LoadWait load_wait) {
  if (settings.backend != "openai_compat") {
    throw std::invalid_argument("Unknown backend: " + settings.backend);
  }
  return std::make_unique<OpenAICompatBackend>(settings, std::move(sleeper), load_wait);
}

} // namespace quillet::model
