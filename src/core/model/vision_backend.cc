#include "core/model/vision_backend.h"

#include <chrono>
#include <thread>

#include "core/model/http_client.h"
#include "core/model/server_probe.h"
#include "core/util/cancel.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::model {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

void real_sleep(double seconds) {
  util::sleep_unless_cancelled(seconds);
}

} // namespace

OpenAICompatBackend::OpenAICompatBackend(config::Settings settings, Sleeper sleeper)
    : settings_(std::move(settings)), sleeper_(sleeper ? std::move(sleeper) : Sleeper(real_sleep)) {
}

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

bool OpenAICompatBackend::grammar_supported() {
  int state = grammar_state_.load();
  if (state != 0) {
    return state == 1;
  }
  bool ok = false;
  try {
    HttpRequest request;
    request.url = server_root(settings_.base_url) + "/props";
    request.timeout_seconds = 2.0;
    http_request(request);
    ok = true;
  } catch (const std::exception&) {
    ok = false;
  }
  util::logger("corvane")->debug("grammar support (llama-server /props): {}",
                                 ok ? "True" : "False");
  grammar_state_.store(ok ? 1 : 2);
  return ok;
}

std::string OpenAICompatBackend::attempt(const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = api_url(settings_.base_url, "/chat/completions");
  request.headers = {"Content-Type: application/json",
                     "Authorization: Bearer " + settings_.api_key};
  request.body = body;
  request.timeout_seconds = settings_.request_timeout;
  HttpResponse response = http_request(request);
  json reply;
  try {
    reply = json::parse(response.body);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("unreadable reply from the model server: ") + e.what());
  }
  std::string text;
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
      !reply["choices"].empty()) {
    const json& choice = reply["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
      const json& content = choice["message"].value("content", json());
      if (content.is_string()) {
        text = content.get<std::string>();
      }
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
  bool with_grammar = !options.grammar.empty() && grammar_supported();
  const std::string body = build_body(payload, system_prompt, user_prompt, options, with_grammar)
                               .dump(-1, ' ', false, json::error_handler_t::replace);
  auto log = util::logger("corvane");
  log->debug("model request: POST {} model={} kind={} grammar={} ({} bytes)",
             api_url(settings_.base_url, "/chat/completions"), settings_.model, payload.kind,
             with_grammar, body.size());
  const long attempts = std::max<long>(1, settings_.max_retries + 1);
  std::string last_error;
  bool last_refused = false;
  for (long n = 1; n <= attempts; ++n) {
    try {
      return attempt(body);
    } catch (const HttpError& e) {
      last_error = e.what();
      last_refused = e.refused();
      log->debug("model request attempt {} of {} failed: {}", n, attempts, last_error);
    } catch (const std::exception& e) {
      last_error = e.what();
      last_refused = false;
      log->debug("model request attempt {} of {} failed: {}", n, attempts, last_error);
    }
    if (util::cancel_requested()) {
      // The caller stopped: no further attempt, whatever the error was.
      throw BackendError("model request stopped: " + last_error);
    }
    if (n < attempts) {
      sleeper_(1.5 * static_cast<double>(n));
    }
  }
  if (last_refused) {
    throw ServerRefusedError("model request failed after retries: " + last_error);
  }
  throw BackendError("model request failed after retries: " + last_error);
}

void OpenAICompatBackend::health_check() {
  try {
    HttpRequest request;
    request.url = api_url(settings_.base_url, "/models");
    request.headers = {"Authorization: Bearer " + settings_.api_key};
    request.timeout_seconds = settings_.request_timeout;
    http_request(request);
  } catch (const std::exception& e) {
    throw BackendError("Cannot reach model server at " + settings_.base_url + ": " + e.what() +
                       "\nIs llama-server / Ollama running?");
  }
}

std::unique_ptr<VisionBackend> create_backend(const config::Settings& settings, Sleeper sleeper) {
  if (settings.backend != "openai_compat") {
    throw std::invalid_argument("Unknown backend: " + settings.backend);
  }
  return std::make_unique<OpenAICompatBackend>(settings, std::move(sleeper));
}

} // namespace quillet::model
