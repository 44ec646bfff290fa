// The test model server's endpoints: starting and stopping it, the requests
// it records, and what it answers at /health, /props, the model listings,
// the chat and embedding routes and Ollama's /api/tags and /api/show, before
// its model has loaded and without its API key.

#include "support/model_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace quillet::test_support {

using nlohmann::json;

namespace {

// Steady clock, so a change of the system time cannot stretch or cut the loading period. The value
// means something only as a difference from another call, such as started_at_.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Parses without exceptions: a body that is not JSON comes back as discarded and is turned into
// null here, so callers can go on with is_object(). The type is written nlohmann::json inside
// because plain json would find this method instead.
json RecordedRequest::json() const {
  return nlohmann::json::parse(body, nullptr, false).is_discarded()
             ? nlohmann::json()
             : nlohmann::json::parse(body, nullptr, false);
}

// Absent keys take the defaults given here. A key that is present with the wrong type throws, so a
// misspelt value is not silently replaced.
ReplyRule ReplyRule::from_json(const nlohmann::json& j) {
  ReplyRule r;
  r.contains = j.value("contains", std::vector<std::string>{});
  // Assigned only when the key is there, so a rule that says nothing about images keeps the
  // member's initial value instead of being forced to false.
  if (j.contains("has_image")) {
    r.has_image = j["has_image"].get<bool>();
  }
  r.reply = j.value("reply", "");
  r.status = j.value("status", 200);
  r.delay_seconds = j.value("delay_seconds", 0.0);
  r.times = j.value("times", -1);
  return r;
}

ModelServerOptions ModelServerOptions::from_json(const nlohmann::json& j) {
  ModelServerOptions o;
  o.props = j.value("props", true);
  o.load_seconds = j.value("load_seconds", 0.0);
  o.api_key = j.value("api_key", "");
  o.vision = j.value("vision", true);
  o.runaway_without_grammar = j.value("runaway_without_grammar", false);
  o.ollama = j.value("ollama", false);
  o.thinking = j.value("thinking", "");
  o.context_tokens = j.value("context_tokens", 0);
  o.logprobs = j.value("logprobs", false);
  o.doubtful_words = j.value("doubtful_words", std::vector<std::string>{});
  // A missing key, or one that is not an array, leaves the list as it was. An entry {"id": "a"}
  // becomes model a with status "loaded" and vision on.
  if (j.contains("router_models") && j["router_models"].is_array()) {
    for (const auto& m : j["router_models"]) {
      o.router_models.push_back(
          {m.value("id", ""), m.value("status", "loaded"), m.value("vision", true)});
    }
  }
  if (j.contains("ollama_models") && j["ollama_models"].is_array()) {
    for (const auto& m : j["ollama_models"]) {
      o.ollama_models.push_back({m.value("name", ""), m.value("vision", false)});
    }
  }
  // The fallback is the member's own initial value, so the default embedding models and size are
  // set in one place, the struct.
  o.embed_models = j.value("embed_models", o.embed_models);
  o.embed_dims = j.value("embed_dims", o.embed_dims);
  return o;
}

// props_ is read from options_, not from the parameter, which has been moved from by then;
// options_ must therefore stay declared before props_. From here on props_ is the live switch that
// set_props() turns, while options_.props keeps the starting value.
ModelServer::ModelServer(ModelServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()),
      props_(options_.props) {}

// Destroying a std::thread that is still joinable ends the process, so the server is stopped and
// its thread joined first.
ModelServer::~ModelServer() {
  stop();
}

// port_ gets its value in start(), so the URLs are usable only after that has returned.
std::string ModelServer::root_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string ModelServer::base_url() const {
  return root_url() + "/v1";
}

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

// An empty path selects every request. The result is a copy made under the lock, so a test can
// walk through it while the server goes on recording.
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
  return static_cast<int>(requests(path).size());
}

// Works on the copy from requests(), so the parsing happens without the lock. Chat requests
// refused while loading or for a wrong key are recorded too and have an entry here; a body that
// does not parse gives null, which keeps one entry per request.
std::vector<json> ModelServer::chat_bodies() const {
  std::vector<json> out;
  for (const auto& r : requests()) {
    if (r.path == "/v1/chat/completions" || r.path == "/chat/completions") {
      out.push_back(r.json());
    }
  }
  return out;
}

// The number handed to the request hook is the size of this list, so after clearing it starts
// again at 1.
void ModelServer::clear_requests() {
  std::lock_guard lock(lock_);
  requests_.clear();
}

// Routes are installed and the port is bound on the caller's thread before the listening thread
// exists. A failed bind therefore throws to the caller, and port_ is known by the time anyone can
// connect.
void ModelServer::start() {
  install_routes();
  if (options_.port > 0) {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      throw std::runtime_error("test model server: cannot bind port " +
                               std::to_string(options_.port));
    }
    port_ = options_.port;
  } else {
    // With no positive port in the options the system picks a free one and this call returns it,
    // or a negative number on failure.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("test model server: cannot bind");
    }
  }
  // Set before the thread starts, because the handlers read it without a lock to tell whether the
  // model is still loading.
  started_at_ = now_seconds();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Returns only once the server reports that it runs, so the caller can connect or call stop()
  // straight away.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ModelServer::stop() {
  // Raised before the join, which waits for handlers in progress: /api/show watches this flag
  // during its delay and would otherwise hold up the join for the full time. A second stop(), or
  // one without a start(), finds no joinable thread and does nothing more.
  stopping_ = true;
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void ModelServer::install_routes() {
  // Each handler calls this first, before building its answer. The handlers capture it by value,
  // since they outlive this method. A header or parameter sent more than once keeps its last
  // value.
  auto record = [this](const httplib::Request& req) {
    RecordedRequest r{req.method, req.path, req.body, {}, {}};
    for (const auto& [k, v] : req.headers) {
      r.headers[k] = v;
    }
    for (const auto& [k, v] : req.params) {
      r.params[k] = v;
    }
    std::function<void(int, const RecordedRequest&)> hook;
    int count = 0;
    {
      // Storing and counting under one lock gives simultaneous requests different numbers: the
      // third one stored is reported as 3 even if a fourth arrives at once.
      std::lock_guard lock(lock_);
      requests_.push_back(r);
      count = static_cast<int>(requests_.size());
      hook = on_request_;
    }
    // Called on a copy and after the lock is released, so the hook may itself call methods that
    // take the lock, such as requests() or set_props(). It runs before the answer is made, so
    // set_props(false) in the hook already applies to the /props request that triggered it.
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
    // With load_seconds 2, a request after 1.5 s gets the 503 and one after 2 s goes on; with 0
    // there is no loading period. This comes before the key check, so /health is refused as well.
    if (now_seconds() - started_at_ < options_.load_seconds) {
      // Recorded here because a handled request never reaches its route, where it would be
      // recorded otherwise. One that passes must not be recorded here, or it would count twice.
      record(req);
      send_json(res, 503,
                {{"error",
                  {{"message", "Loading model"}, {"type", "unavailable_error"}, {"code", 503}}}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // llama-server answers these without the key.
    const bool is_public = req.path == "/health" || req.path == "/v1/health" ||
                           req.path == "/models" || req.path == "/v1/models" ||
                           req.path == "/api/tags";
    // The header must match exactly: for the key k only "Bearer k" passes, and a missing header
    // fails. /props is not among the public paths and needs the key.
    if (!options_.api_key.empty() && !is_public &&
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
      // The test's thread may call set_props() at any time, so the flag is copied under the lock
      // and the answer is built after its release.
      std::lock_guard lock(lock_);
      available = props_;
    }
    const int n_ctx = options_.context_tokens > 0 ? options_.context_tokens : 4608;
    // The cases are tried in order: Ollama has no /props, a router answers by model, and only a
    // plain server looks at the props_ switch. set_props(false) thus changes nothing for the first
    // two.
    if (options_.ollama) {
      send_json(res, 404, {{"error", "not found"}});
    } else if (!options_.router_models.empty()) {
      // A router describes one of its models only.
      const std::string wanted = req.get_param_value("model");
      for (const auto& m : options_.router_models) {
        if (m.id == wanted) {
          send_json(res, 200,
                    {{"default_generation_settings", {{"n_ctx", n_ctx}}},
                     {"total_slots", 4},
                     {"model_alias", m.id},
                     {"modalities", {{"vision", m.vision}, {"audio", false}}}});
          return;
        }
      }
      if (wanted.empty()) {
        // The router's own properties: no modalities, no context of its own.
        send_json(res, 200,
                  {{"role", "router"},
                   {"max_instances", 4},
                   {"models_autoload", true},
                   {"model_alias", "llama-server"},
                   {"model_path", "none"},
                   {"default_generation_settings", {{"params", nullptr}, {"n_ctx", 0}}}});
        return;
      }
      send_json(res, 400,
                {{"error",
                  {{"code", 400},
                   {"message", "model '" + wanted + "' not found"},
                   {"type", "invalid_request_error"}}}});
    } else if (available) {
      send_json(res, 200,
                {{"default_generation_settings", {{"n_ctx", n_ctx}}},
                 {"total_slots", 1},
                 {"modalities", {{"vision", options_.vision}, {"audio", false}}}});
    } else {
      send_json(res, 404, {{"error", "not found"}});
    }
  });
  auto models = [=, this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    json data = json::array();
    if (!options_.router_models.empty()) {
      const double loaded_at = started_at_ + options_.load_seconds;
      for (const auto& m : options_.router_models) {
        std::string status = m.status;
        if (status == "loading" && now_seconds() >= loaded_at) {
          status = "loaded";
        }
        json inputs = json::array({"text"});
        if (m.vision) {
          inputs.push_back("image");
        }
        data.push_back(
            {{"id", m.id},
             {"aliases", json::array()},
             {"tags", json::array()},
             {"object", "model"},
             {"owned_by", "llamacpp"},
             {"created", 1767225600},
             {"status", {{"value", status}}},
             {"architecture",
              {{"input_modalities", inputs}, {"output_modalities", json::array({"text"})}}},
             {"source", "models_dir"},
             {"can_remove", false}});
      }
    } else if (options_.ollama) {
      // Chat models come before embedding models here, while /api/tags lists the embedding models
      // first; a client that takes the first entry sees a different one.
      for (const auto& m : options_.ollama_models) {
        data.push_back({{"id", m.name}, {"object", "model"}, {"owned_by", "library"}});
      }
      for (const auto& name : options_.embed_models) {
        data.push_back({{"id", name}, {"object", "model"}, {"owned_by", "library"}});
      }
    } else {
      bool llama;
      {
        std::lock_guard lock(lock_);
        // Reads the live switch, so set_props(false) both turns /props into a 404 and changes the
        // owner in the next listing.
        llama = props_;
      }
      // A server without /props plays another OpenAI-compatible server.
      data.push_back(
          {{"id", "qwen3-vl"}, {"object", "model"}, {"owned_by", llama ? "llamacpp" : "other"}});
    }
    send_json(res, 200, {{"object", "list"}, {"data", data}});
  };
  server_->Get("/v1/models", models);
  server_->Get("/models", models);
  auto chat = [=, this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    // Searches the raw body, so it needs no valid JSON. The same word quoted inside a message's
    // text has its quotes escaped and does not match.
    if (!options_.vision && r.body.find("\"image_url\"") != std::string::npos) {
      send_json(res, 500,
                {{"error",
                  {{"code", 500},
                   {"message", "image input is not supported - hint: if this is unexpected, you "
                               "may need to provide the mmproj"},
                   {"type", "server_error"}}}});
      return;
    }
    // Stays 200 unless answer_chat() writes another status through the pointer.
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
    // The input may be one string or a list: "a" becomes ["a"] and gives one vector, ["a", "b"]
    // gives two in that order, and a missing input gives an empty list, still with status 200.
    if (inputs.is_string()) {
      inputs = json::array({inputs});
    }
    json embeddings = json::array();
    if (inputs.is_array()) {
      for (const auto& text : inputs) {
        // An element that is not a string is embedded as empty text instead of being skipped, so
        // the vectors keep the positions of their inputs.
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
    // The request is already recorded when the delay begins, so a test can see it while the answer
    // is pending. Sleeping in steps of 10 ms lets stop() cut the wait short.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration<double>(options_.show_delay_seconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const json body = r.json();
    // "model" wins over "name" when both are sent; a body that is not an object gives a name that
    // leads to the 404 unless a model is listed under it.
    const std::string name = body.is_object() ? body.value("model", body.value("name", "")) : "";
    // Names are compared whole, and a name listed as both kinds is answered as a chat model
    // because this loop runs first.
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

// Binding to port 0 makes the system choose a free port, which getsockname() then reads back. The
// socket is closed before returning, so nothing listens on the port, but nothing reserves it
// either.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order. Port 8080 is 0x1F90; read without the swap on a
  // little-endian machine it would be 0x901F, or 36895.
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// For tests that need a server address where connecting fails.
std::string unused_base_url() {
  return "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
}

} // namespace quillet::test_support
