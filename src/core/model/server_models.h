#pragma once
// The models a model server offers, and the one a request should name.
//
// llama-server with one model lists it and answers to any name; llama-server
// in router mode (several models, loaded on demand) refuses a request that
// names a model it does not list; Ollama lists what it has pulled. Quillet
// never sends a name the server does not list.

#include <optional>
#include <string>
#include <vector>

namespace quillet::model {

// One model of the server's list (GET /v1/models).
struct ServedModel {
  std::string id;
  // Router mode: "loaded", "loading", "unloaded", "sleeping", "failed";
  // "" for a server that lists no status (one model, or Ollama).
  std::string status;
  // Whether it takes images, where the server says (router
  // architecture.input_modalities, Ollama /api/show capabilities).
  std::optional<bool> vision;
  // An embedding model (Ollama lists them beside the chat models).
  bool embedding_only = false;
};

// What a server's model list says about it.
struct ModelList {
  bool answered = false; // false: nothing answered as an OpenAI-compatible server
  bool key_refused = false;
  bool loading = false; // 503 "Loading model"
  bool llama = false;   // llama-server (its entries are owned by "llamacpp")
  bool router = false;  // its entries carry a status: llama-server's router mode
  bool ollama = false;  // it answers /api/tags as Ollama does
  std::vector<ServedModel> models;
};

// Asks {base_url}/models (with the key), and for an Ollama server /api/show
// for each model's capabilities (at most OLLAMA_SHOW_LIMIT models, asked in
// parallel under one deadline, kept per address for a minute). Never throws.
// Thread-safe.
ModelList list_models(const std::string& base_url, const std::string& api_key,
                      double timeout_seconds = 2.0);

// How many models an Ollama listing asks the capabilities of.
inline constexpr std::size_t OLLAMA_SHOW_LIMIT = 12;

// Why a model was chosen.
enum class ModelPick {
  Configured,      // the settings' name is listed
  OnlyModel,       // the settings' name is not listed, and the server has one model
  OnlyVisionModel, // ... and exactly one of its models takes images
  Unlisted,        // the server lists nothing readable: the settings' name, as it is
  None,            // several models and none by that name: the user must choose
};

struct ModelChoice {
  std::string name; // empty with ModelPick::None
  ModelPick pick = ModelPick::None;
};

// The model a request should name: the configured one when listed, else the
// only model, else (but for a router, whose user chooses) the only one taking
// images. Models that only embed are never chosen for naming.
ModelChoice choose_model(const std::string& configured, const ModelList& list);

// "The model server has no model named “NAME” — choose one of its models in
// Settings → Model".
std::string no_such_model_text(const std::string& name);

// True for a reply that says the named model is unknown (router mode's 400
// "model '…' not found", Ollama's 404 "model \"…\" not found").
bool is_unknown_model_reply(long status, const std::string& body);

} // namespace quillet::model
