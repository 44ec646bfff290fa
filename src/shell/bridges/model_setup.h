#pragma once
// ModelSetup: what this computer has to run the naming model — a llama-server
// program, an Ollama server, a server on another computer, the model files —
// and the choices that point Quillet at one of them. The Settings page's
// "Model" section and the first-run welcome show it as a checklist.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/connection_check.h"
#include "core/server/model_registry.h"
#include "shell/bridges/page_bridge.h"

namespace quillet::shell {

// Where people get a llama-server program, in one sentence.
inline constexpr const char* LLAMA_SERVER_ADVICE =
    "llama-server comes with llama.cpp: build it from its source, or take a release build "
    "for Linux, then choose the program here.";

// The model files in the models folder, by path in name order, each with the
// vision projector (a "mmproj" file) that best matches its name, or "".
std::vector<std::pair<std::string, std::string>> local_model_files();

// Why `path` cannot serve as a model file: it is missing, unreadable, or does
// not start with the GGUF magic ("GGUF"); empty when it can. `what` names the
// file in the sentence ("The model file", "The projector").
std::string gguf_problem(const std::string& path, const std::string& what);

// The sentence that says which model files of the user's own are in use and
// where: "model.gguf with mmproj.gguf, in /folder"; empty when Settings name
// none (the downloaded model is used).
std::string own_model_files_text(const config::Settings& s);

// The warning for an API key that goes with every request to a plain
// http:// address off this computer, where others on the network can read
// it; empty when no key goes there or the address is https:// or local.
std::string key_in_clear_warning(const config::Settings& live);

// The connection check of the endpoint a run would use now: the address in
// Settings, else (when nothing answers there) the fallback. Never throws.
engine::ConnectionCheck check_run_connection(const config::Settings& live);
// {ready, baseUrl, model, steps: [{name, ok, ms, detail}]}.
Json connection_check_json(const engine::ConnectionCheck& check);

class ModelSetup : public PageBridge {
public:
  // `model` gives the model the download would fetch (the registry's default
  // unless a test replaces it).
  ModelSetup(BridgeContext context, std::function<server::ModelSpec()> model);
  std::vector<std::pair<std::string, Operation>> operations() override;

  // The checklist: {program, ollama, server, remote, files, using}; `server`
  // is the llama-server that answers (at the address in Settings or at the
  // other default port) with its models, those taking images first. Asks the
  // servers (2 s each at most) and runs `llama-server --version`. Thread-safe.
  Json state();
  // A file chooser for the llama-server program; saves llama_server_path when
  // the chosen file runs and says its version. {ok, message, state}.
  Json choose_llama_server();
  // Saves the Ollama address (fallback_base_url) and, when given, its model
  // (fallback_model). Throws std::invalid_argument for an address that is
  // not an http(s) URL.
  Json set_ollama(const std::string& address, const std::string& model);
  // Saves a server on another computer as the one to use: base_url, model
  // and, when not empty, api_key; Quillet then starts no server of its own
  // unless the address is on this computer. Throws std::invalid_argument.
  Json set_remote(const std::string& address, const std::string& model, const std::string& api_key);
  // Two file choosers, for the model file and then its vision projector;
  // each chosen file is checked (gguf_problem) before anything is saved, and
  // a cancel saves nothing. {ok, message, state}.
  Json choose_model_files();
  // Saves the model of the llama-server at the address in Settings (one of
  // those it lists). Throws std::invalid_argument for an empty name.
  Json set_server_model(const std::string& name);
  // Runs llama-server on a model file already in the models folder (one of
  // local_model_files, with its projector). Throws std::invalid_argument for
  // any other path.
  Json use_model_file(const std::string& path);
  // The warning for an API key that goes with every request to a plain
  // http:// address off this computer, where others on the network can read
  // it; empty when no key goes there or the address is https:// or local.
  std::string key_in_clear_warning(const config::Settings& live);

  // The connection check of the endpoint a run would use now: {ready,
  // baseUrl, model, steps: [{name, ok, ms, detail}]}.
  Json test_connection();
  // The same check of the server typed in the card, saving nothing: the saved
  // key stands in for an empty one only at the saved address. Throws
  // std::invalid_argument without an address.
  Json test_server(const std::string& address, const std::string& model,
                   const std::string& api_key);

private:
  BridgeContext ctx_;
  std::function<server::ModelSpec()> model_;
};

} // namespace quillet::shell
