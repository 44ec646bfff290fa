#include "core/model/server_models.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/model/http_client.h"
#include "core/model/server_probe.h"
#include "core/util/json_text.h"
#include "core/util/unicode.h"

namespace quillet::model {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_LIST_BYTES = 4u << 20;

struct ShowAnswer {
  std::optional<bool> vision;
  bool embedding_only = false;
};

// Ollama's capabilities of one model (POST /api/show); nullopt when the
// server does not describe it.
std::optional<ShowAnswer> ollama_show(const std::string& root, const std::string& name,
                                      double timeout_seconds) {
  try {
    HttpRequest request;
    request.method = "POST";
    request.url = root + "/api/show";
    request.headers = {"Content-Type: application/json"};
    request.body = json{{"model", name}}.dump();
    request.timeout_seconds = timeout_seconds;
    request.max_body_bytes = MAX_LIST_BYTES;
    const json shown = util::parse_json_text(http_request(request).body);
    if (!shown.is_object() || !shown.contains("capabilities") ||
        !shown["capabilities"].is_array()) {
      return std::nullopt;
    }
    ShowAnswer answer;
    bool completes = false;
    bool embeds = false;
    bool sees = false;
    for (const auto& c : shown["capabilities"]) {
      completes = completes || c == "completion";
      embeds = embeds || c == "embedding";
      sees = sees || c == "vision";
    }
    answer.vision = sees;
    answer.embedding_only = embeds && !completes;
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Capabilities asked of an Ollama server, kept a minute per address and
// model: the Model section and every run ask again, and a large Ollama would
// otherwise be asked for each of its models each time.
struct ShowCache {
  std::mutex lock; // guards answers
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, ShowAnswer>> answers;
};

ShowCache& show_cache() {
  static ShowCache cache;
  return cache;
}

void describe_ollama_models(const std::string& root, std::vector<ServedModel>& models,
                            double timeout_seconds) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::size_t> unknown;
  {
    std::lock_guard lock(show_cache().lock);
    for (std::size_t i = 0; i < models.size(); ++i) {
      auto it = show_cache().answers.find(root + "\n" + models[i].id);
      if (it != show_cache().answers.end() && now - it->second.first < std::chrono::minutes(1)) {
        models[i].vision = it->second.second.vision;
        models[i].embedding_only = it->second.second.embedding_only;
      } else if (unknown.size() < OLLAMA_SHOW_LIMIT) {
        unknown.push_back(i);
      }
    }
  }
  // In parallel, so that the whole listing costs one time-out at most.
  std::vector<std::future<std::optional<ShowAnswer>>> asked;
  asked.reserve(unknown.size());
  for (std::size_t i : unknown) {
    asked.push_back(
        std::async(std::launch::async, ollama_show, root, models[i].id, timeout_seconds));
  }
  for (std::size_t k = 0; k < unknown.size(); ++k) {
    const auto answer = asked[k].get();
    if (!answer) {
      continue;
    }
    ServedModel& m = models[unknown[k]];
    m.vision = answer->vision;
    m.embedding_only = answer->embedding_only;
    std::lock_guard lock(show_cache().lock);
    show_cache().answers[root + "\n" + m.id] = {now, *answer};
  }
}

bool names_an_embedder(const ServedModel& m) {
  return m.embedding_only || util::to_lower(m.id).find("embed") != std::string::npos;
}

} // namespace

std::optional<std::vector<OllamaModel>> ollama_models(const std::string& base_url,
                                                      double timeout_seconds) {
  const std::string root = server_root(base_url);
  json tags;
  try {
    HttpRequest request;
    request.url = root + "/api/tags";
    request.timeout_seconds = timeout_seconds;
    request.max_body_bytes = MAX_LIST_BYTES;
    tags = util::parse_json_text(http_request(request).body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!tags.is_object() || !tags.contains("models") || !tags["models"].is_array()) {
    return std::nullopt;
  }
  std::vector<ServedModel> listed;
  for (const auto& entry : tags["models"]) {
    if (entry.is_object() && entry.value("name", json()).is_string()) {
      listed.push_back({entry["name"].get<std::string>(), "", std::nullopt, false});
    }
  }
  describe_ollama_models(root, listed, timeout_seconds);
  std::vector<OllamaModel> out;
  for (const auto& m : listed) {
    out.push_back({m.id, m.vision == true});
  }
  return out;
}

ModelList list_models(const std::string& base_url, const std::string& api_key,
                      double timeout_seconds) {
  ModelList out;
  HttpRequest request;
  request.url = api_url(base_url, "/models");
  if (!api_key.empty()) {
    request.headers = {"Authorization: Bearer " + api_key};
  }
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = MAX_LIST_BYTES;
  HttpResponse response;
  try {
    response = http_request(request, true);
  } catch (const std::exception&) {
    return out;
  }
  if (response.status == 401 || response.status == 403) {
    out.answered = true;
    out.key_refused = true;
    return out;
  }
  if (response.status == 503 && response.body.find("Loading model") != std::string::npos) {
    out.answered = true;
    out.loading = true;
    return out;
  }
  if (response.status >= 400) {
    return out;
  }
  json listed;
  try {
    listed = util::parse_json_text(response.body);
  } catch (const std::exception&) {
    return out;
  }
  out.answered = true;
  if (!listed.is_object() || !listed.contains("data") || !listed["data"].is_array()) {
    return out;
  }
  bool llama = false;
  for (const auto& entry : listed["data"]) {
    if (!entry.is_object() || !entry.value("id", json()).is_string()) {
      continue;
    }
    ServedModel m;
    m.id = entry["id"].get<std::string>();
    llama = llama || entry.value("owned_by", json()) == "llamacpp";
    if (entry.contains("status") && entry["status"].is_object()) {
      const json& value = entry["status"].value("value", json());
      if (value.is_string()) {
        m.status = value.get<std::string>();
        out.router = true;
      }
    }
    if (entry.contains("architecture") && entry["architecture"].is_object()) {
      const json& inputs = entry["architecture"].value("input_modalities", json());
      if (inputs.is_array()) {
        bool image = false;
        for (const auto& kind : inputs) {
          image = image || kind == "image";
        }
        m.vision = image;
      }
    }
    out.models.push_back(std::move(m));
  }
  out.llama = llama;
  if (!llama && !out.models.empty()) {
    // Not llama-server: Ollama says what each model can do through /api/show.
    const std::string root = server_root(base_url);
    describe_ollama_models(root, out.models, timeout_seconds);
    for (const auto& m : out.models) {
      out.ollama = out.ollama || m.vision.has_value();
    }
  }
  return out;
}

ModelChoice choose_model(const std::string& configured, const ModelList& list) {
  const std::string wanted = util::trim(configured);
  if (list.models.empty()) {
    return {wanted, ModelPick::Unlisted};
  }
  for (const auto& m : list.models) {
    if (m.id == wanted) {
      return {m.id, ModelPick::Configured};
    }
  }
  // Ollama lists a model as "name:latest" that was pulled as "name".
  for (const auto& m : list.models) {
    if (m.id == wanted + ":latest") {
      return {m.id, ModelPick::Configured};
    }
  }
  std::vector<const ServedModel*> namers;
  for (const auto& m : list.models) {
    if (!names_an_embedder(m)) {
      namers.push_back(&m);
    }
  }
  if (namers.size() == 1) {
    return {namers.front()->id, ModelPick::OnlyModel};
  }
  const ServedModel* seeing = nullptr;
  int seeing_count = 0;
  for (const ServedModel* m : namers) {
    if (m->vision == true) {
      seeing = m;
      ++seeing_count;
    }
  }
  // A router's models are the ones its user set up to choose from: among
  // several, the user chooses. Elsewhere (Ollama holds whatever was pulled)
  // the one model that reads images is the one a run needs.
  if (seeing_count == 1 && !list.router) {
    return {seeing->id, ModelPick::OnlyVisionModel};
  }
  return {"", ModelPick::None};
}

std::string no_such_model_text(const std::string& name) {
  return "The model server has no model named \u201c" + name +
         "\u201d \u2014 choose one of its models in Settings \u2192 Model";
}

bool is_unknown_model_reply(long status, const std::string& body) {
  if (status != 400 && status != 404) {
    return false;
  }
  const std::string text = util::to_lower(body);
  return text.find("model") != std::string::npos && text.find("not found") != std::string::npos;
}

} // namespace quillet::model
