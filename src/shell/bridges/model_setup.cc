/*
 * Finds out which model servers and model files are available, tells the page which one a run
 * would use, and saves the user's choices. The state answer takes one settings snapshot, probes
 * Ollama and the configured server, and builds one card per topic from those shared results, so
 * the cards agree with each other. The choosing and setting operations check their input, save the
 * changed fields, and only then build a new state, which therefore shows the saved choice. The
 * connection tests run the engine's check and save nothing.
 */
#include "shell/bridges/model_setup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/config/app_dir.h"
#include "core/engine/connection_check.h"
#include "core/model/http_client.h"
#include "core/model/server_models.h"
#include "core/model/server_probe.h"
#include "core/server/server_manager.h"
#include "core/util/fs_ops.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "shell/bridges/bridge_args.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("model_setup");
}

// An address that cannot be parsed counts as elsewhere, so callers treat it as a remote server.
bool on_this_computer(const std::string& url) {
  try {
    return model::is_loopback_host(model::parse_url(url).host);
  } catch (const std::exception&) {
    return false;
  }
}

// The host an API key for `url` would travel to unencrypted: a plain http://
// address off this computer, whose traffic others on the network can read.
// Empty for https://, loopback and the any-address, which stays here too.
std::string host_reading_key_in_clear(const std::string& url) {
  try {
    const model::UrlParts parts = model::parse_url(url);
    if (parts.scheme != "http" || model::is_loopback_host(parts.host) || parts.host == "0.0.0.0" ||
        parts.host == "::") {
      return {};
    }
    return parts.host;
  } catch (const std::exception&) {
    return {};
  }
}

// Returns the trimmed text as typed, not a rebuilt address. A parse error is swallowed on purpose:
// it falls through to the same sentence as a wrong scheme or a missing host.
std::string checked_url(const nlohmann::json& value, const std::string& what) {
  const std::string url = util::trim(checked_text(value, what, 2048));
  try {
    const model::UrlParts parts = model::parse_url(url);
    if ((parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty()) {
      return url;
    }
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(what + " must be an http:// or https:// address, such as "
                                     "http://192.168.1.20:8080/v1");
}

// The version llama-server says, or "" for a build that knows none: such a
// build says "0 (unknown)", which reads as a version to no one.
std::string known_version(const std::string& said) {
  // A prefix test, so text following "0 (unknown)" does not matter.
  return said.rfind("0 (unknown)", 0) == 0 ? std::string() : said;
}

// Decimal gigabytes with one digit: 5400000000 bytes read "5.4 GB".
std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

} // namespace

// Splits the .gguf files of the models folder by whether their name holds "mmproj", then pairs
// each model with its closest projector. The second text of a pair is empty when none is close
// enough. Sorting makes the result independent of the order in which the folder lists its files.
std::vector<std::pair<std::string, std::string>> local_model_files() {
  std::vector<std::string> models;
  std::vector<std::string> projectors;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and
  // whatever was found so far is used.
  for (fs::directory_iterator it(config::models_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, so that an entry whose type cannot be read is skipped without ending the
    // loop.
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(type_ec) || it->path().extension() != ".gguf") {
      continue;
    }
    (util::to_lower(name).find("mmproj") != std::string::npos ? projectors : models)
        .push_back(it->path().string());
  }
  std::sort(models.begin(), models.end());
  std::sort(projectors.begin(), projectors.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& model : models) {
    // The projector whose name shares the most leading characters with the
    // model's, so that two model families in one folder keep their own.
    std::string best;
    std::size_t best_shared = 0;
    const std::string stem = util::to_lower(fs::path(model).stem().string());
    for (const auto& projector : projectors) {
      std::string other = util::to_lower(fs::path(projector).stem().string());
      // This is always found: projectors holds only names with "mmproj", and the ".gguf" that
      // stem() cuts off cannot contain any of it.
      const auto at = other.find("mmproj");
      other.erase(at, std::string("mmproj").size());
      std::size_t shared = 0;
      // Separators left at the front are skipped. For the model alpha-7b-q4 and
      // mmproj-alpha-7b-f16, the projector is reduced to -alpha-7b-f16, comparison starts at its
      // "a", and "alpha-7b-" gives 9 shared characters. When only separators remain, b is npos and
      // the count stays 0.
      for (std::size_t a = 0, b = other.find_first_not_of("-_.");
           a < stem.size() && b < other.size() && stem[a] == other[b]; ++a, ++b) {
        ++shared;
      }
      // A projector shares at least the family's name with its model.
      if (shared >= 4 && shared > best_shared) {
        // Only a strictly longer match replaces the best, so of two equal projectors the first in
        // sorted order wins.
        best = projector;
        best_shared = shared;
      }
    }
    out.emplace_back(model, best);
  }
  return out;
}

// Returns a sentence for the user, or an empty text when the file passes. Only the first four
// bytes are looked at, so an empty result does not prove that the rest of the file is whole.
std::string gguf_problem(const std::string& path, const std::string& what) {
  const std::string name = "\u201c" + fs::path(path).filename().string() + "\u201d";
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return what + " is not there: " + util::os_error_text(ENOENT, path);
  }
  // Tested before opening, since a directory can sometimes be opened as a stream and would then
  // get a misleading message.
  if (!fs::is_regular_file(status)) {
    return what + " " + name + " is not a file.";
  }
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (!in) {
    return what + " cannot be read: " + util::os_error_text(EACCES, path);
  }
  // A file shorter than four bytes fails the read and gets the same answer as one with other
  // leading bytes.
  if (!in.read(magic, sizeof magic) || std::string(magic, sizeof magic) != "GGUF") {
    return what + " " + name +
           " is not a GGUF file (it does not start with \u201cGGUF\u201d): llama-server "
           "cannot run it.";
  }
  return {};
}

// Names the projector alone when it lies beside the model, and by its full path otherwise:
// /m/a.gguf with /m/p.gguf gives "a.gguf with p.gguf, in /m". Empty when no model file of the
// user's own is set.
std::string own_model_files_text(const config::Settings& s) {
  const std::string model = util::trim(s.model_gguf);
  if (model.empty()) {
    return {};
  }
  const fs::path model_path = config::expand_home(model);
  const std::string projector = util::trim(s.mmproj_gguf);
  const fs::path projector_path =
      projector.empty() ? fs::path() : fs::path(config::expand_home(projector));
  std::string text = model_path.filename().string();
  if (projector.empty()) {
    text += " (no vision projector)";
  } else if (projector_path.parent_path() == model_path.parent_path()) {
    text += " with " + projector_path.filename().string();
  } else {
    text += " with " + projector_path.string();
  }
  return text + ", in " + model_path.parent_path().string();
}

// The model is held as a function, not as a value, so each state answer asks for the specification
// anew.
ModelSetup::ModelSetup(BridgeContext context, std::function<server::ModelSpec()> model)
    : ctx_(std::move(context)), model_(std::move(model)) {}

// Addresses and model names are trimmed here, so the methods can test them with empty(). The API
// key is passed on exactly as typed. As the lambdas capture this, the operations must not outlive
// the object.
std::vector<std::pair<std::string, Operation>> ModelSetup::operations() {
  using Args = const nlohmann::json&;
  return {
      {"model_setup", [this](Args) { return state(); }},
      {"choose_llama_server", [this](Args) { return choose_llama_server(); }},
      {"set_ollama",
       [this](Args a) {
         return set_ollama(checked_url(arg(a, 0), "The Ollama address"),
                           util::trim(checked_text(arg(a, 1), "The model name", 256)));
       }},
      {"set_remote",
       [this](Args a) {
         return set_remote(checked_url(arg(a, 0), "The server address"),
                           util::trim(checked_text(arg(a, 1), "The model name", 256)),
                           checked_text(arg(a, 2), "The API key", 1024));
       }},
      {"test_connection",
       [this](Args a) {
         // Without arguments: the endpoint a run would use now (the doctor's check).
         if (arg(a, 0).is_null()) {
           return test_connection();
         }
         const std::string address =
             util::trim(checked_text(arg(a, 0), "The server address", 2048));
         // An empty address skips checked_url, so that test_server can answer with its own request
         // to type one.
         return test_server(address.empty() ? address : checked_url(address, "The server address"),
                            util::trim(checked_text(arg(a, 1), "The model name", 256)),
                            checked_text(arg(a, 2), "The API key", 1024));
       }},
      {"choose_model_files", [this](Args) { return choose_model_files(); }},
      {"set_server_model",
       [this](Args a) {
         return set_server_model(util::trim(checked_text(arg(a, 0), "The model name", 256)));
       }},
      {"use_model_file",
       [this](Args a) { return use_model_file(checked_text(arg(a, 0), "The model file", 4096)); }},
  };
}

namespace {

// The llama-server program Quillet would start: where it was found and its
// version.
Json program_card(const config::Settings& s, const std::string& program) {
  Json prog;
  prog["found"] = !program.empty();
  prog["path"] = program;
  prog["version"] = program.empty() ? "" : known_version(server::program_version(program));
  const std::string chosen = util::trim(s.llama_server_path);
  // The order matters: a program inside the bundled folder is called "bundled" even when a path is
  // also set in Settings. "path" is what remains when a program was found without such a setting.
  prog["where"] = program.empty()                                          ? ""
                  : program.find("/libexec/quillet/") != std::string::npos ? "bundled"
                  : !chosen.empty()                                        ? "chosen"
                                                                           : "path";
  prog["advice"] = LLAMA_SERVER_ADVICE;
  return prog;
}

// What Ollama offers, and which of its models a run would take.
struct OllamaOffer {
  std::optional<std::vector<model::OllamaModel>> models; // nullopt: Ollama does not answer
  bool chosen_sees = false;                              // the chosen model takes images
  std::string only_seeing; // the one model that takes images, when there is one
  bool uses_only_seeing = false;
};

OllamaOffer ollama_offer(const config::Settings& s) {
  OllamaOffer offer;
  offer.models = model::ollama_models(s.fallback_base_url);
  int seeing = 0;
  bool chosen_listed = false;
  // When Ollama does not answer, value_or supplies an empty list and the flags keep their false
  // defaults. Its temporary copy lives as long as the loop does.
  for (const auto& m : offer.models.value_or(std::vector<model::OllamaModel>{})) {
    offer.chosen_sees = offer.chosen_sees || (m.name == s.fallback_model && m.vision);
    chosen_listed = chosen_listed || m.name == s.fallback_model;
    if (m.vision) {
      // Holds the last such model seen, so it means "the only one" just when seeing ends at 1;
      // readers must test uses_only_seeing first.
      offer.only_seeing = m.name;
      ++seeing;
    }
  }
  // The model set is not there and exactly one takes images: a run uses it,
  // and so says the page.
  offer.uses_only_seeing = !chosen_listed && seeing == 1;
  return offer;
}

// An empty model list can mean no answer or no models; "answering" tells the two apart. "inUse"
// differs from "chosen" only when the sole image model stands in for a missing one.
Json ollama_card(const config::Settings& s, const OllamaOffer& offer) {
  Json ollama;
  ollama["answering"] = offer.models.has_value();
  ollama["address"] = s.fallback_base_url;
  ollama["chosen"] = s.fallback_model;
  ollama["models"] = Json::array();
  for (const auto& m : offer.models.value_or(std::vector<model::OllamaModel>{})) {
    ollama["models"].push_back({{"name", m.name}, {"vision", m.vision}});
  }
  ollama["inUse"] = offer.uses_only_seeing ? offer.only_seeing : s.fallback_model;
  return ollama;
}

// The llama-server on this computer or at the address in Settings, where
// one answers (at the address, or at llama-server's other default port),
// and the models it offers: a router serves several and needs one chosen.
struct ServedOffer {
  std::string address;
  model::ModelList listed;
  model::ModelChoice choice;
  bool needs_choice = false;
};

// Lists the models at the configured address and tries the other port only when that one is
// silent. The address that answered is kept in the offer, and later steps must use it in place of
// base_url. If neither answers, the offer keeps base_url and an unanswered list.
ServedOffer served_offer(const config::Settings& s) {
  ServedOffer offer;
  offer.address = s.base_url;
  offer.listed = model::list_models(offer.address, EngineBinding::effective(s, false).api_key, 2.0);
  if (!offer.listed.answered) {
    const std::string other = model::other_llama_port_url(s.base_url);
    if (!other.empty()) {
      // The effective settings are worked out again for this address, so the key sent is the one
      // that belongs to it, not simply the first request's.
      model::ModelList there =
          model::list_models(other, EngineBinding::effective(s, false, other).api_key, 2.0);
      if (there.answered) {
        offer.address = other;
        offer.listed = std::move(there);
      }
    }
  }
  // Those that take images first.
  std::stable_sort(offer.listed.models.begin(), offer.listed.models.end(),
                   [](const model::ServedModel& a, const model::ServedModel& b) {
                     // vision is optional: a model that does not say counts with those that cannot
                     // see. The stable sort keeps the server's order within both groups.
                     return a.vision == true && b.vision != true;
                   });
  offer.choice = model::choose_model(s.model, offer.listed);
  // A silent server also yields no usable pick, so answered is tested too: only a server that is
  // there can need a choice.
  offer.needs_choice = offer.listed.answered && offer.choice.pick == model::ModelPick::None;
  return offer;
}

Json served_card(const config::Settings& s, const ServedOffer& offer) {
  const model::ModelList& listed = offer.listed;
  Json served;
  // False for an Ollama found at this address, which has a card of its own.
  served["answering"] = listed.answered && !listed.ollama;
  served["address"] = offer.address;
  served["router"] = listed.router;
  served["models"] = Json::array();
  for (const auto& m : listed.models) {
    // vision reaches the page as true, false or null, null meaning that the server did not say.
    served["models"].push_back(
        {{"name", m.id}, {"vision", m.vision ? Json(*m.vision) : Json()}, {"status", m.status}});
  }
  served["chosen"] = offer.choice.name;
  served["needsChoice"] = offer.needs_choice;
  // Empty without an answer. Otherwise the line asks for a choice, or names the model in use; a
  // router also gets its model count.
  served["line"] =
      !listed.answered ? ""
      : offer.needs_choice
          ? "llama-server answers at " + offer.address + " with " +
                std::to_string(listed.models.size()) + " models, none named \u201c" + s.model +
                "\u201d \u2014 choose the one Quillet should use."
          : "llama-server answers at " + offer.address +
                (listed.router ? " and serves " + std::to_string(listed.models.size()) +
                                     " models; Quillet uses " + offer.choice.name + "."
                               : " with " + offer.choice.name + ".");
  return served;
}

// A server Quillet does not start is the user's own choice, also at an
// address on this computer; the card shows it while a run would use it.
Json remote_card(const config::Settings& s, model::ServerState primary, bool remote_address) {
  // An address elsewhere counts even while it is down, so the card can say so. An address on this
  // computer counts only when Quillet is not to start the server and something answers there.
  const bool chosen_server =
      remote_address || (!s.manage_server && primary != model::ServerState::Down);
  Json remote;
  remote["address"] = chosen_server ? s.base_url : "";
  remote["model"] = chosen_server ? s.model : "";
  // The key itself never goes back to the page: only whether one is saved.
  remote["keySaved"] =
      chosen_server && s.api_key != config::Settings{}.api_key && !util::trim(s.api_key).empty();
  // Asked only when a key is saved for this server, so the warning never appears without
  // "keySaved".
  remote["keyInClear"] = remote["keySaved"].get<bool>() ? key_in_clear_warning(s) : "";
  // The "none" case must come first: without a chosen server the probed state belongs to something
  // this card does not show.
  remote["status"] = !chosen_server                              ? "none"
                     : primary == model::ServerState::Down       ? "down"
                     : primary == model::ServerState::KeyRefused ? "key-refused"
                     : primary == model::ServerState::Loading    ? "loading"
                                                                 : "in-use";
  return remote;
}

// The model files Quillet would start llama-server with: downloaded, the
// user's own, or missing.
Json files_card(const config::Settings& s, const server::ModelSpec& spec, bool custom, bool present,
                bool needs_program) {
  Json files;
  files["custom"] = custom;
  files["present"] = present;
  // Someone whose own files have gone missing may download the model instead.
  files["canDownload"] = !present;
  files["size"] = gigabytes(spec.total_bytes());
  files["needsProgram"] = needs_program;
  // Model files already in the models folder (a download of another version,
  // or files put there by hand), each with the vision projector beside it.
  Json local = Json::array();
  // model_gguf may be written with a home shortcut while the listed paths are full ones, so it is
  // expanded before the comparison.
  for (const auto& file : local_model_files()) {
    local.push_back({{"name", fs::path(file.first).filename().string()},
                     {"path", file.first},
                     {"projector", file.second},
                     {"chosen", custom && config::expand_home(s.model_gguf) == file.first}});
  }
  files["local"] = local;
  files["own"] = own_model_files_text(s);
  // custom is tested before present alone, so a missing file of the user's own is reported as such
  // and not as a model that was never downloaded.
  files["text"] = custom && present
                      ? "In use: your own model files, " + own_model_files_text(s) + "."
                  : custom ? "Your model file is missing: " + s.model_gguf +
                                 " \u2014 choose the files again, or download the model."
                  : present ? "\u2713 " + spec.display_name + " \u2014 downloaded and verified"
                            : "Not downloaded \u2014 " + spec.display_name + ", about " +
                                  gigabytes(spec.total_bytes());
  return files;
}

// Which of these a run would use now, decided as the engine binding decides
// it: the address in Settings when it answers, else Ollama.
Json using_card(const config::Settings& s, model::ServerState primary, bool remote_address,
                const ServedOffer& served, const OllamaOffer& ollama, bool has_program,
                bool present) {
  // The branches follow the order of preference: a server that answers, then Ollama, then a
  // llama-server that could be started, then nothing. A server still loading or refusing the key
  // also counts as answering, so Ollama does not take its place.
  Json use;
  if (primary != model::ServerState::Down) {
    const std::string state_words =
        primary == model::ServerState::Loading      ? " \u2014 it is loading its model"
        : primary == model::ServerState::KeyRefused ? " \u2014 but it refuses the API key"
                                                    : "";
    use["kind"] = remote_address ? "remote" : "llama-server";
    use["line"] =
        (remote_address ? "Quillet uses the server at " + served.address
                        : "Quillet uses the model server on this computer at " + served.address) +
        ", because it answers" + state_words + ".";
    // Replaces the line but leaves "kind" as it is: the server is still the one in use, it just
    // lacks a model.
    if (served.needs_choice) {
      use["line"] = "The model server at " + served.address +
                    " answers, but it has no model named \u201c" + s.model +
                    "\u201d \u2014 choose one of its models below.";
      // Set in this case only, which is why the "ready" test below reads it with a default of
      // false.
      use["needsModel"] = true;
    }
  } else if (ollama.models) {
    const std::string chosen =
        s.fallback_model.empty() ? std::string("no model") : s.fallback_model;
    use["kind"] = "ollama";
    // Three cases: the chosen model sees images; it is missing and the only one that does stands
    // in; or a choice is still needed. For example, with b as the sole image model and c set but
    // not listed, the line names b and says c is not there.
    use["line"] =
        ollama.chosen_sees ? "Quillet uses Ollama with " + s.fallback_model +
                                 ", because no server answers at " + s.base_url + "."
        : ollama.uses_only_seeing
            ? "Quillet uses Ollama with " + ollama.only_seeing +
                  ", its only model that takes images (" + chosen +
                  " is not there), because no server answers at " + s.base_url + "."
            : "Ollama answers, but " + chosen +
                  " is not one of its models that take images \u2014 choose one that does "
                  "under Ollama.";
  } else if (s.manage_server && has_program && present) {
    // Needs all three: permission to manage the server, a program, and the model files. If one is
    // missing, the last branch says what to do next.
    use["kind"] = "llama-server";
    use["line"] = "Quillet starts llama-server with the model files when its window opens.";
  } else {
    use["kind"] = "none";
    use["line"] = has_program && !present
                      ? "llama-server is here, but it has no model yet \u2014 download the "
                        "model, or use Ollama or a server on another computer."
                      : "Nothing is set up yet: Quillet needs llama-server with its model, Ollama, "
                        "or a server on another computer.";
  }
  // Whether a run can name images with it now; an Ollama whose chosen model
  // cannot read them still needs a choice.
  use["ready"] = use["kind"] != "none" && !use.value("needsModel", false) &&
                 (use["kind"] != "ollama" || ollama.chosen_sees || ollama.uses_only_seeing);
  return use;
}

} // namespace

// Gathers every fact before building a card. The single snapshot keeps a save on another thread
// from mixing old and new settings within one answer. The server probes run during the call, so it
// can take as long as they do.
Json ModelSetup::state() {
  const config::Settings s = *ctx_.settings->snapshot();
  const server::ModelSpec spec = model_();
  const std::string program = server::find_llama_server(s);
  const OllamaOffer ollama = ollama_offer(s);
  const ServedOffer served = served_offer(s);
  const bool remote_address = !on_this_computer(s.base_url);
  // Probes the address that answered the listing, which may be on the other port; probing base_url
  // instead could report a running server as down.
  const model::ServerState primary = model::probe_state(
      served.address, EngineBinding::effective(s, false, served.address).api_key);
  const bool custom = !util::trim(s.model_gguf).empty();
  std::error_code ec;
  // The user's own model only has to exist, while the standard one is judged by is_present. The
  // error_code form makes an unreadable path count as missing instead of throwing.
  const bool present =
      custom ? fs::exists(config::expand_home(s.model_gguf), ec) : server::is_present(spec);

  Json out;
  out["program"] = program_card(s, program);
  out["ollama"] = ollama_card(s, ollama);
  out["server"] = served_card(s, served);
  out["remote"] = remote_card(s, primary, remote_address);
  out["files"] = files_card(s, spec, custom, present, program.empty());
  out["using"] = using_card(s, primary, remote_address, served, ollama, !program.empty(), present);
  return out;
}

// The program is saved only after it has given a version. A cancelled dialog answers with an empty
// message, so the page can tell it from a refusal.
Json ModelSetup::choose_llama_server() {
  Json out;
  const std::optional<std::string> chosen =
      ctx_.host->pick_file("Choose llama-server", config::home_dir().string());
  if (!chosen) {
    out["ok"] = false;
    out["message"] = "";
    return out;
  }
  const std::string version = server::program_version(*chosen);
  if (version.empty()) {
    out["ok"] = false;
    out["message"] = "\u201c" + fs::path(*chosen).filename().string() +
                     "\u201d does not run as llama-server (it gave no version).";
    return out;
  }
  // The names in the list match the fields the lambda assigns, as in the other saves here; a
  // change to one must be made in the other.
  ctx_.settings->update_and_save([&](config::Settings& s) { s.llama_server_path = *chosen; },
                                 {"llama_server_path"});
  log()->info("llama-server chosen: {} ({})", *chosen, version);
  out["ok"] = true;
  // A build that says "0 (unknown)" did answer, so it is accepted, but no version is shown for it.
  out["message"] = known_version(version).empty()
                       ? std::string("llama-server chosen (its build gives no version number).")
                       : "llama-server " + version + " chosen.";
  out["state"] = state();
  return out;
}

// Asks for two files in turn and saves them only when both pass. The answer starts out as a
// refusal with no message, so each early return leaves the settings as they were.
Json ModelSetup::choose_model_files() {
  Json out;
  out["ok"] = false;
  out["message"] = "";
  const std::string start = fs::is_directory(config::models_dir()) ? config::models_dir().string()
                                                                   : config::home_dir().string();
  const std::optional<std::string> model =
      ctx_.host->pick_file("Choose the model file (.gguf)", start);
  if (!model) {
    return out;
  }
  // Checked before the second dialog, so the user is not asked for a projector to go with an
  // unusable model.
  if (const std::string problem = gguf_problem(*model, "The model file"); !problem.empty()) {
    out["message"] = problem;
    return out;
  }
  const std::optional<std::string> projector =
      ctx_.host->pick_file("Choose its vision projector (the mmproj .gguf file)",
                           fs::path(*model).parent_path().string());
  if (!projector) {
    out["message"] = "Nothing changed: the model reads images only with its vision projector, "
                     "so choose that file too.";
    return out;
  }
  if (const std::string problem = gguf_problem(*projector, "The projector"); !problem.empty()) {
    out["message"] = problem;
    return out;
  }
  std::error_code ec;
  // Compares the files themselves, not their paths, so a link to the model is caught as well. If
  // the comparison fails, it gives false and the choice stands.
  if (fs::equivalent(*model, *projector, ec)) {
    out["message"] = "The projector is a file of its own (its name usually holds "
                     "\u201cmmproj\u201d): choose it, not the model file again.";
    return out;
  }
  // Both paths go into one update, so no reader sees the new model with the previous projector.
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        s.model_gguf = *model;
        s.mmproj_gguf = *projector;
      },
      {"model_gguf", "mmproj_gguf"});
  log()->info("own model files chosen: {} with {}", *model, *projector);
  out["ok"] = true;
  out["message"] = "Quillet now uses " + own_model_files_text(*ctx_.settings->snapshot()) + ".";
  out["state"] = state();
  return out;
}

// The path must equal one found in the models folder just now, so the page cannot select a file
// from elsewhere, and a file removed in the meantime is refused.
Json ModelSetup::use_model_file(const std::string& path) {
  for (const auto& files : local_model_files()) {
    // Named references, not a structured binding: the settings lambda below
    // captures them (which clang before 16 refuses for bindings).
    const std::string& model = files.first;
    const std::string& projector = files.second;
    if (model != path) {
      continue;
    }
    ctx_.settings->update_and_save(
        [&](config::Settings& s) {
          s.model_gguf = model;
          // Assigned even when empty, so that the projector of a previously chosen model does not
          // stay behind.
          s.mmproj_gguf = projector;
        },
        {"model_gguf", "mmproj_gguf"});
    Json out;
    out["ok"] = true;
    out["message"] =
        fs::path(model).filename().string() + " chosen" +
        (projector.empty() ? " \u2014 it has no vision projector beside it, so it "
                             "can read text but not images."
                           : ", with " + fs::path(projector).filename().string() + ".");
    out["state"] = state();
    return out;
  }
  throw std::invalid_argument("That file is not a model in the models folder.");
}

// An empty model name changes the address only and keeps the saved model.
Json ModelSetup::set_ollama(const std::string& address, const std::string& model) {
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        s.fallback_base_url = address;
        if (!model.empty()) {
          s.fallback_model = model;
        }
      },
      {"fallback_base_url", "fallback_model"});
  Json out;
  out["ok"] = true;
  out["state"] = state();
  return out;
}

// Moves the engine to another server and decides what becomes of the saved key: a typed key
// replaces it, an empty field keeps it for the same origin, and a different origin drops it.
Json ModelSetup::set_remote(const std::string& address, const std::string& model,
                            const std::string& api_key) {
  if (model.empty()) {
    throw std::invalid_argument("The model name is needed: the server may hold several models.");
  }
  const bool local = on_this_computer(address);
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        const std::string key_origin =
            s.api_key_origin.empty() ? model::origin_of(s.base_url) : s.api_key_origin;
        s.base_url = address;
        s.model = model;
        if (!api_key.empty()) {
          s.api_key = api_key;
          s.api_key_origin = model::origin_of(address);
        } else if (model::origin_of(address) != key_origin) {
          // The key was for another server: it stays with that one only.
          s.api_key = config::Settings{}.api_key;
          s.api_key_origin.clear();
        }
        // A server elsewhere is not Quillet's to start.
        s.manage_server = local && s.manage_server;
      },
      {"base_url", "model", "api_key", "api_key_origin", "manage_server"});
  Json out;
  out["ok"] = true;
  out["state"] = state();
  return out;
}

// Changes the model name alone; the address and the key stay. The name is not checked against the
// server's list, but the state sent back shows whether it still needs a choice.
Json ModelSetup::set_server_model(const std::string& name) {
  if (name.empty()) {
    throw std::invalid_argument("The model name is needed: choose one of the server's models.");
  }
  ctx_.settings->update_and_save([&](config::Settings& s) { s.model = name; }, {"model"});
  Json out;
  out["ok"] = true;
  out["message"] = "Quillet uses " + name + " on this server.";
  out["state"] = state();
  return out;
}

// Checks the main server and turns to the fallback only when the first step fails and the probe
// says the server is down. A server that refuses the key or is still loading keeps its own result,
// because a run would not pass it over.
engine::ConnectionCheck check_run_connection(const config::Settings& live) {
  engine::ConnectionCheck check = engine::check_connection(EngineBinding::effective(live, false));
  if (!check.steps.empty() && !check.steps.front().ok &&
      model::probe_state(live.base_url, EngineBinding::effective(live, false).api_key) ==
          model::ServerState::Down) {
    engine::ConnectionCheck fallback =
        engine::check_connection(EngineBinding::effective(live, true));
    // The fallback's result is taken only if its first step succeeds; otherwise the user sees the
    // failure of the server they configured.
    if (!fallback.steps.empty() && fallback.steps.front().ok) {
      check = std::move(fallback);
    }
  }
  return check;
}

std::string key_in_clear_warning(const config::Settings& live) {
  // Works on the effective settings, so it judges the key and the address a run would use. A blank
  // key or the built-in default gives no warning, as neither is a secret of the user's.
  const config::Settings sent = EngineBinding::effective(live, false);
  if (util::trim(sent.api_key).empty() || sent.api_key == config::Settings{}.api_key) {
    return {};
  }
  const std::string host = host_reading_key_in_clear(sent.base_url);
  return host.empty() ? std::string()
                      : "Your API key goes to " + host +
                            " unencrypted (http://), so others on your network could read it. "
                            "Use an https:// address if the server offers one.";
}

Json connection_check_json(const engine::ConnectionCheck& check) {
  Json out;
  out["ready"] = check.ready();
  out["baseUrl"] = check.base_url;
  out["model"] = check.model;
  out["steps"] = Json::array();
  for (const auto& step : check.steps) {
    out["steps"].push_back({{"name", step.name},
                            {"ok", step.ok},
                            {"ms", static_cast<std::int64_t>(std::lround(step.millis))},
                            {"detail", step.detail}});
  }
  return out;
}

Json ModelSetup::test_connection() {
  return connection_check_json(check_run_connection(*ctx_.settings->snapshot()));
}

// Tests what is typed in the form before it is saved: trial is a copy, and the settings store is
// only read. Unlike the check without arguments, it tries this one address and no fallback.
Json ModelSetup::test_server(const std::string& address, const std::string& model,
                             const std::string& api_key) {
  if (address.empty()) {
    throw std::invalid_argument("Type the address of the server to test it.");
  }
  config::Settings trial = *ctx_.settings->snapshot();
  // The saved key stands for an empty field only at the address it was saved for.
  if (!api_key.empty() || trial.base_url != address) {
    // A typed key is used as it is. With an empty field and an address other than the saved one,
    // the default key is used, so the saved key is not sent to a different server.
    trial.api_key = api_key.empty() ? config::Settings{}.api_key : api_key;
  }
  trial.base_url = address;
  trial.model = model.empty() ? trial.model : model;
  return connection_check_json(engine::check_connection(trial));
}

} // namespace quillet::shell
