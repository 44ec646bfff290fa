/*
 * Serves scripted chat, embedding and model-listing replies over HTTP from a background thread. A
 * request first passes the loading and API key checks, then its route, which records it and runs
 * the test's hook before answering. Chat requests take the first matching rule, or else a reply
 * worked out from the prompt's own format line and content. Rules, recorded requests, the props
 * switch and the hook are shared between the test and the server's threads under one lock; the
 * options stay unchanged after construction and are read without it.
 */
#include "support/model_server.h"

#include <chrono>
#include <cmath>
#include <sstream>

#include <httplib.h>

namespace quillet::testing {

using nlohmann::json;

namespace {

// A steady clock, so changes to the wall clock cannot stretch or cut the loading time; only
// differences between two readings mean anything.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::vector<std::string> IMAGE_WORDS = {"sunset",  "harbor",  "meadow", "bicycle", "lantern",
                                              "granite", "orchard", "violin", "glacier", "teapot"};

// Splits at whatever is not alphanumeric, lower-cases, and drops words of one character: "A
// Red-fox 7" gives "red" and "fox".
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 2) {
      out.push_back(word);
    }
    word.clear();
  };
  for (char c : text) {
    // The character functions are undefined for negative values, which a plain char may hold for
    // non-ASCII bytes.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else {
      flush();
    }
  }
  // Without this, a word that runs to the end of the text would be lost.
  flush();
  return out;
}

// Plain 64-bit arithmetic that wraps on overflow, so a text has the same hash in each run and the
// replies built on it are repeatable.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct RequestView {
  std::string system;
  std::string user_text;
  std::string content; // what follows "File content:\n", or the image's words
  bool has_image = false;
};

// Reads the system prompt from the first message and the user's part from the last, whatever its
// role. A request without a messages array gives an empty view.
RequestView view_of(const json& request) {
  RequestView v;
  if (!request.contains("messages") || !request["messages"].is_array()) {
    return v;
  }
  const json& messages = request["messages"];
  if (!messages.empty() && messages[0].value("role", "") == "system") {
    v.system = messages[0].value("content", "");
  }
  const json& user = messages.back();
  if (user.contains("content") && user["content"].is_array()) {
    for (const auto& part : user["content"]) {
      if (part.value("type", "") == "image_url") {
        v.has_image = true;
        std::string url = part["image_url"].value("url", "");
        // The hash of the URL stands in for looking at the picture. Its last two decimal digits
        // pick the words: a hash ending in 37 gives "violin bicycle". With several images the last
        // one counts.
        std::uint64_t h = fnv1a(url);
        v.content =
            IMAGE_WORDS[h % IMAGE_WORDS.size()] + " " + IMAGE_WORDS[(h / 10) % IMAGE_WORDS.size()];
      } else if (part.value("type", "") == "text") {
        v.user_text += part.value("text", "");
      }
    }
  } else if (user.contains("content") && user["content"].is_string()) {
    v.user_text = user["content"].get<std::string>();
  }
  // Runs after the image branch, so a text part with this marker replaces the image's words. The
  // marker is 14 characters long.
  auto at = v.user_text.find("File content:\n");
  if (at != std::string::npos) {
    v.content = v.user_text.substr(at + 14);
  }
  return v;
}

// Checks the shape and not the calendar, so 2024-99-99 passes too. The first match wins, even
// inside a longer run: "12024-01-02" gives "2024-01-02".
std::string find_date(const std::string& text) {
  for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < 10 && ok; ++k) {
      char c = text[i + k];
      ok = (k == 4 || k == 7) ? c == '-' : std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (ok) {
      return text.substr(i, 10);
    }
  }
  return "unknown";
}

} // namespace

json RecordedRequest::json() const {
  // With exceptions off, a malformed body parses to a discarded value; turning it into null lets
  // callers simply test is_object().
  return nlohmann::json::parse(body, nullptr, false).is_discarded()
             ? nlohmann::json()
             : nlohmann::json::parse(body, nullptr, false);
}

ReplyRule ReplyRule::from_json(const nlohmann::json& j) {
  ReplyRule r;
  r.contains = j.value("contains", std::vector<std::string>{});
  // Left unset when the key is missing, which matches requests with and without images; an
  // explicit false matches only those without.
  if (j.contains("has_image")) {
    r.has_image = j["has_image"].get<bool>();
  }
  r.reply = j.value("reply", "");
  r.status = j.value("status", 200);
  r.delay_seconds = j.value("delay_seconds", 0.0);
  r.times = j.value("times", -1);
  return r;
}

// Missing keys keep the defaults. The port is not read from the JSON, so it stays 0 and start()
// picks a free one.
ModelServerOptions ModelServerOptions::from_json(const nlohmann::json& j) {
  ModelServerOptions o;
  o.props = j.value("props", true);
  o.load_seconds = j.value("load_seconds", 0.0);
  o.api_key = j.value("api_key", "");
  o.vision = j.value("vision", true);
  o.runaway_without_grammar = j.value("runaway_without_grammar", false);
  if (j.contains("ollama_models") && j["ollama_models"].is_array()) {
    for (const auto& m : j["ollama_models"]) {
      o.ollama_models.push_back({m.value("name", ""), m.value("vision", false)});
    }
  }
  o.embed_models = j.value("embed_models", o.embed_models);
  o.embed_dims = j.value("embed_dims", o.embed_dims);
  return o;
}

// Fills in the format line the system prompt asks for. With "date | kind | title", a rule "- kind:
// one of invoice, letter, or unknown" and the content "Letter 2024-05-01 harbor lease", the reply
// is "2024-05-01 | letter | letter 2024".
std::string default_reply(const json& chat_request) {
  RequestView v = view_of(chat_request);
  if (v.system.find("Reply with EXACTLY one word") != std::string::npos) {
    return v.has_image ? "other" : "document";
  }
  const std::string marker = "Reply with EXACTLY one line in this format:\n";
  auto at = v.system.find(marker);
  if (at == std::string::npos) {
    return "ok";
  }
  std::string rest = v.system.substr(at + marker.size());
  std::string format_line = rest.substr(0, rest.find('\n'));
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    auto bar = format_line.find(" | ", start);
    // For the last field bar is npos; the count is then larger than what is left, and substr stops
    // at the end.
    fields.push_back(format_line.substr(start, bar - start));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 3;
  }
  std::vector<std::string> content_words = words_of(v.content);
  std::size_t next_word = 0;
  std::vector<std::string> values;
  for (const auto& field : fields) {
    const std::string rule_prefix = "\n- " + field + ": one of ";
    auto rule = v.system.find(rule_prefix);
    // Tested before the rule, so a date field is searched for in the content even if the prompt
    // lists choices for it.
    if (field == "date") {
      values.push_back(find_date(v.content));
    } else if (rule != std::string::npos) {
      std::string list = v.system.substr(rule + rule_prefix.size());
      list = list.substr(0, list.find(", or unknown"));
      std::vector<std::string> words;
      std::stringstream ss(list);
      for (std::string w; std::getline(ss, w, ',');) {
        words.push_back(w.substr(w.find_first_not_of(' ')));
      }
      // The first choice is the fallback. Otherwise the order of the list decides, not that of the
      // content; content words are lower-case, so a choice must be one lower-case word to match.
      std::string chosen = words.empty() ? "unknown" : words.front();
      for (const auto& w : words) {
        if (std::find(content_words.begin(), content_words.end(), w) != content_words.end()) {
          chosen = w;
          break;
        }
      }
      values.push_back(chosen);
    } else {
      std::string value;
      // next_word carries over between fields, so they get different words: three content words
      // give two to the first free field, one to the second and "unknown" to a third.
      for (int k = 0; k < 2 && next_word < content_words.size(); ++k) {
        value += (value.empty() ? "" : " ") + content_words[next_word++];
      }
      values.push_back(value.empty() ? "unknown" : value);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i ? " | " : "") + values[i];
  }
  return out;
}

// Words that hash to the same slot add up. "red red fox" in two slots counts 2 and 1, which scale
// to about 0.894 and 0.447. At least one dimension is used, even if dims is 0 or negative.
std::vector<float> embed_text(const std::string& text, int dims) {
  std::vector<float> v(static_cast<std::size_t>(std::max(1, dims)), 0.0f);
  for (const auto& w : words_of(text)) {
    v[fnv1a(w) % v.size()] += 1.0f;
  }
  double norm = 0;
  for (float x : v) {
    norm += static_cast<double>(x) * x;
  }
  // A text without words would divide by zero below; a fixed axis keeps the result at unit length.
  if (norm == 0) {
    v[0] = 1.0f;
    return v;
  }
  for (float& x : v) {
    x = static_cast<float>(x / std::sqrt(norm));
  }
  return v;
}

// Reads props from the options_ member, since the parameter has been moved from by then. This
// relies on options_ being declared before props_.
ModelServer::ModelServer(ModelServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()),
      props_(options_.props) {}

ModelServer::~ModelServer() {
  // A std::thread destroyed while still joinable ends the process, so it has to be joined first.
  stop();
}

std::string ModelServer::root_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string ModelServer::base_url() const {
  return root_url() + "/v1";
}

// Rules are tried in the order they were added, so an earlier one wins over a later one that also
// matches.
void ModelServer::add_rule(ReplyRule rule) {
  std::lock_guard lock(lock_);
  rules_.push_back(std::move(rule));
}

void ModelServer::set_props(bool available) {
  std::lock_guard lock(lock_);
  props_ = available;
}

void ModelServer::set_on_request(std::function<void(int, const RecordedRequest&)> hook) {
  std::lock_guard lock(lock_);
  on_request_ = std::move(hook);
}

// Returns copies, so the result stays valid while new requests arrive. An empty path selects all
// of them.
std::vector<RecordedRequest> ModelServer::requests(const std::string& path) const {
  std::lock_guard lock(lock_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (path.empty() || r.path == path) {
      out.push_back(r);
    }
  }
  return out;
}

int ModelServer::count(const std::string& path) const {
  // Takes no lock itself: requests() does, and the mutex is not recursive.
  return static_cast<int>(requests(path).size());
}

void ModelServer::clear_requests() {
  std::lock_guard lock(lock_);
  // Also restarts the running count given to the hook, which is the size of this list.
  requests_.clear();
}

void ModelServer::start() {
  install_routes();
  if (options_.port > 0) {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      throw std::runtime_error("test model server: cannot bind port " +
                               std::to_string(options_.port));
    }
    port_ = options_.port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("test model server: cannot bind");
    }
  }
  // Set before the thread starts, because the handlers compare against it to decide whether the
  // model is still loading.
  started_at_ = now_seconds();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits until the server runs, so a test can send requests as soon as start() returns.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ModelServer::stop() {
  // Set first so that a handler in a scripted delay gives up; join would otherwise wait for it. It
  // stays true afterwards. The joinable check lets stop() be called twice, or without start().
  stopping_ = true;
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

json ModelServer::answer_chat(const RecordedRequest& request, int* status) {
  json body = request.json();
  // A search of the raw body, so it works even when the body is not valid JSON.
  bool has_image = request.body.find("\"image_url\"") != std::string::npos;
  std::optional<ReplyRule> chosen;
  {
    // Held just while choosing. The rule is copied out, so a long delay does not block other
    // requests or the test.
    std::lock_guard lock(lock_);
    for (auto& rule : rules_) {
      // Used up. A rule with times = 2 answers two requests and is then passed over, while -1 is
      // never counted down.
      if (rule.times == 0) {
        continue;
      }
      bool match = !rule.has_image || *rule.has_image == has_image;
      for (const auto& text : rule.contains) {
        match = match && request.body.find(text) != std::string::npos;
      }
      if (match) {
        if (rule.times > 0) {
          --rule.times;
        }
        chosen = rule;
        break;
      }
    }
  }
  if (chosen && chosen->delay_seconds > 0) {
    // In slices, so that stopping the server never waits out a long delay.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(chosen->delay_seconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (chosen && chosen->status != 200) {
    *status = chosen->status;
    return {{"error",
             {{"message", chosen->reply.empty() ? "scripted failure" : chosen->reply},
              {"code", chosen->status}}}};
  }
  // A rule with an empty reply still counts and sends empty content.
  std::string content = chosen ? chosen->reply : default_reply(body);
  std::string finish = "stop";
  if (!chosen && options_.runaway_without_grammar && body.is_object() &&
      !body.contains("grammar")) {
    // One word a token, until the bound the request set or the context ends.
    const int limit = body.value("max_tokens", 8192);
    content.clear();
    // A max_tokens of 3 gives "sunset harbor meadow ".
    for (int i = 0; i < limit; ++i) {
      content += IMAGE_WORDS[static_cast<std::size_t>(i) % IMAGE_WORDS.size()] + " ";
    }
    finish = "length";
  }
  *status = 200;
  return {{"id", "chatcmpl-test"},
          {"object", "chat.completion"},
          {"model", body.is_object() ? body.value("model", "") : ""},
          {"choices", json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", finish}}})}};
}

void ModelServer::install_routes() {
  auto record = [this](const httplib::Request& req) {
    RecordedRequest r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      // A header sent more than once keeps its last value.
      r.headers[k] = v;
    }
    std::function<void(int, const RecordedRequest&)> hook;
    int count = 0;
    {
      std::lock_guard lock(lock_);
      requests_.push_back(r);
      count = static_cast<int>(requests_.size());
      hook = on_request_;
    }
    // Called after the lock is released, so the hook may itself call add_rule() or requests()
    // without a deadlock. The count was taken under the lock, so it belongs to this request.
    if (hook) {
      hook(count, r);
    }
    return r;
  };
  auto send_json = [](httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };

  // What llama-server answers before any route while it loads its model, and
  // to a request without its API key.
  server_->set_pre_routing_handler([=, this](const httplib::Request& req, httplib::Response& res) {
    // Requests answered here do not reach a route, so they are recorded here; those passed on are
    // left for the route to record, which avoids counting them twice. The loading check comes
    // before the key check, and /health is exempt from the second alone.
    if (now_seconds() - started_at_ < options_.load_seconds) {
      record(req);
      send_json(res, 503,
                {{"error",
                  {{"message", "Loading model"}, {"type", "unavailable_error"}, {"code", 503}}}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!options_.api_key.empty() && req.path != "/health" &&
        req.get_header_value("Authorization") != "Bearer " + options_.api_key) {
      record(req);
      send_json(
          res, 401,
          {{"error",
            {{"message", "Invalid API Key"}, {"type", "authentication_error"}, {"code", 401}}}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get("/health", [=](const httplib::Request& req, httplib::Response& res) {
    record(req);
    send_json(res, 200, {{"status", "ok"}});
  });
  server_->Get("/props", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    bool available;
    {
      std::lock_guard lock(lock_);
      available = props_;
    }
    if (available) {
      send_json(res, 200,
                {{"default_generation_settings", {{"n_ctx", 4608}}},
                 {"total_slots", 1},
                 {"modalities", {{"vision", options_.vision}, {"audio", false}}}});
    } else {
      send_json(res, 404, {{"error", "not found"}});
    }
  });
  auto models = [=](const httplib::Request& req, httplib::Response& res) {
    record(req);
    send_json(
        res, 200,
        {{"object", "list"}, {"data", json::array({{{"id", "qwen3-vl"}, {"object", "model"}}})}});
  };
  server_->Get("/v1/models", models);
  server_->Get("/models", models);
  auto chat = [=, this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    // Comes before answer_chat, so a refused image request does not use up a scripted rule.
    if (!options_.vision && r.body.find("\"image_url\"") != std::string::npos) {
      send_json(res, 500,
                {{"error",
                  {{"code", 500},
                   {"message", "image input is not supported - hint: if this is unexpected, you "
                               "may need to provide the mmproj"},
                   {"type", "server_error"}}}});
      return;
    }
    int status = 200;
    json reply = answer_chat(r, &status);
    send_json(res, status, reply);
  };
  server_->Post("/v1/chat/completions", chat);
  server_->Post("/chat/completions", chat);
  server_->Post("/api/embed", [=, this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    json body = r.json();
    json inputs = body.is_object() ? body.value("input", json()) : json();
    // A single string becomes a list of one. A missing input gives no vectors, and an item that is
    // not a string is embedded as empty text, so the vectors stay in step with the inputs.
    if (inputs.is_string()) {
      inputs = json::array({inputs});
    }
    json embeddings = json::array();
    if (inputs.is_array()) {
      for (const auto& text : inputs) {
        embeddings.push_back(
            embed_text(text.is_string() ? text.get<std::string>() : "", options_.embed_dims));
      }
    }
    send_json(
        res, 200,
        {{"model", body.is_object() ? body.value("model", "") : ""}, {"embeddings", embeddings}});
  });
  server_->Get("/api/tags", [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    json list = json::array();
    for (const auto& name : options_.embed_models) {
      list.push_back({{"name", name}, {"model", name}});
    }
    for (const auto& m : options_.ollama_models) {
      list.push_back({{"name", m.name}, {"model", m.name}});
    }
    send_json(res, 200, {{"models", list}});
  });
  server_->Post("/api/show", [=, this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    const json body = r.json();
    // "model" is preferred, with "name" read when it is absent.
    const std::string name = body.is_object() ? body.value("model", body.value("name", "")) : "";
    // Searched before the embedding models, so a name in both lists is described as a completion
    // model.
    for (const auto& m : options_.ollama_models) {
      if (m.name == name) {
        json capabilities = json::array({"completion"});
        if (m.vision) {
          capabilities.push_back("vision");
        }
        send_json(res, 200, {{"details", {{"format", "gguf"}}}, {"capabilities", capabilities}});
        return;
      }
    }
    for (const auto& e : options_.embed_models) {
      if (e == name) {
        send_json(res, 200, {{"capabilities", json::array({"embedding"})}});
        return;
      }
    }
    send_json(res, 404, {{"error", "model '" + name + "' not found"}});
  });
}

} // namespace quillet::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillet::testing {

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back its choice, in network byte order.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

} // namespace quillet::testing
