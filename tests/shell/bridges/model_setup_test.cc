// The "Model" checklist of the Settings page and the welcome: what this
// computer has for each of the three real set-ups, and the choices that point
// Quillet at one of them, with no file edited by hand.

#include "shell/bridges/model_setup.h"

#include <chrono>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/model/server_models.h"
#include "core/model/server_probe.h"
#include "core/model/vision_backend.h"
#include "shell/app_session.h"
#include "shell/services/engine_binding.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/session_run.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Runs each test in a home of its own with a session opened on given settings. Model servers run
// inside the test, and the recording host plays the user's part in the file choosers.
class ModelSetupTest : public test_support::HomeTest {
protected:
  // Turns manage_server off whatever the caller set. A second call replaces the session, so a test
  // can look at two set-ups in the same home.
  void open(config::Settings s) {
    s.manage_server = false;
    session_ = test_support::open_session(host_, s);
  }
  // A fresh computer: nothing answers, no llama-server anywhere.
  static config::Settings bare() {
    // Both addresses are ones where nothing answers and the program path leads nowhere, so a test
    // sees only the servers and programs it adds itself.
    config::Settings s;
    s.base_url = test_support::unused_base_url();
    s.fallback_base_url = test_support::unused_base_url();
    s.llama_server_path = "/nowhere/llama-server";
    return s;
  }
  Json call(const std::string& op, Json args = Json::array()) { return session_->call(op, args); }
  // Analyses `dir` as the Rename page does and waits for the run's end.
  test_support::RunEvents analyze(const fs::path& dir,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    return test_support::analyze(*session_, host_, dir, Json::object(), limit);
  }

  // Declared before session_, which is opened with it, so that it is destroyed after the session.
  test_support::RecordingHost host_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(ModelSetupTest, EachSetUpIsSeenForWhatItIs) {
  // Each case changes a bare set-up and names the kind and the start of the sentence expected.
  // Only the start is compared, as some lines go on with an address whose port differs from run to
  // run.
  struct Case {
    const char* name;
    std::function<void(config::Settings&)> setup;
    const char* using_kind;
    const char* line_start;
  };
  test_support::ModelServerOptions ollama_options;
  // Each entry is a model's name and whether it takes images. One of each kind lets the cases
  // below choose rightly and wrongly.
  ollama_options.ollama_models = {{"llava:7b", true}, {"llama3:8b", false}};
  test_support::ModelServer ollama(ollama_options);
  ollama.start();
  test_support::ModelServerOptions keyed_options;
  keyed_options.api_key = "right";
  test_support::ModelServer keyed(keyed_options);
  keyed.start();
  test_support::ModelServerOptions loading_options;
  // Long enough for the server to be still loading when its case asks for the state.
  loading_options.load_seconds = 60;
  test_support::ModelServer loading(loading_options);
  loading.start();
  // The cases capture the servers by reference, so the servers are declared first. The address
  // decides the kind: the keyed server is reached through a host that is not loopback and counts
  // as "remote", while the loading one at its own base_url counts as "llama-server". Neither a
  // wrong key nor a load in progress changes which server is said to be in use.
  const Case cases[] = {
      {"nothing at all", [](config::Settings&) {}, "none", "Nothing is set up yet"},
      {"llama-server without a model",
       [](config::Settings& s) { s.llama_server_path = QUILLET_FAKE_LLAMA_SERVER; }, "none",
       "llama-server is here, but it has no model yet"},
      {"Ollama with a vision model chosen",
       [&](config::Settings& s) {
         s.fallback_base_url = ollama.base_url();
         s.fallback_model = "llava:7b";
       },
       "ollama", "Quillet uses Ollama with llava:7b"},
      {"Ollama without a vision model chosen",
       [&](config::Settings& s) {
         s.fallback_base_url = ollama.base_url();
         s.fallback_model = "llama3:8b";
       },
       "ollama", "Ollama answers, but llama3:8b is not one of its models that take images"},
      {"a server elsewhere with a wrong key",
       [&](config::Settings& s) {
         s.base_url = "http://0.0.0.0:" + std::to_string(keyed.port()) + "/v1";
         s.api_key = "wrong";
       },
       "remote", "Quillet uses the server at http://0.0.0.0:"},
      {"a server still loading", [&](config::Settings& s) { s.base_url = loading.base_url(); },
       "llama-server", "Quillet uses the model server on this computer at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the bare settings, so nothing set by one case reaches the next.
    config::Settings s = bare();
    c.setup(s);
    open(s);
    const Json state = call("settings_model_setup");
    EXPECT_EQ(state["using"]["kind"], c.using_kind) << state.dump();
    EXPECT_EQ(state["using"]["line"].get<std::string>().rfind(c.line_start, 0), 0u)
        << state["using"]["line"];
  }
}

TEST_F(ModelSetupTest, TheChecklistLines) {
  test_support::ModelServerOptions options;
  options.ollama_models = {{"llava:7b", true}, {"llama3:8b", false}};
  test_support::ModelServer ollama(options);
  ollama.start();
  config::Settings s = bare();
  // A small program of the tests that answers the version question, so that no real llama-server
  // is needed.
  s.llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
  s.fallback_base_url = ollama.base_url();
  open(s);
  const Json state = call("settings_model_setup");
  EXPECT_EQ(state["program"]["found"], true);
  EXPECT_EQ(state["program"]["version"], "9999 (fake)");
  EXPECT_EQ(state["program"]["where"], "chosen");
  EXPECT_EQ(state["ollama"]["answering"], true);
  // The embedding model is not in the options above; the test server lists it by itself. The
  // brackets around the expected array keep the macro from splitting it at its commas.
  EXPECT_EQ(state["ollama"]["models"],
            (Json::array({{{"name", "qwen3-embedding:0.6b"}, {"vision", false}},
                          {{"name", "llava:7b"}, {"vision", true}},
                          {{"name", "llama3:8b"}, {"vision", false}}})));
  EXPECT_EQ(state["files"]["canDownload"], true);
  EXPECT_EQ(state["files"]["needsProgram"], false);

  // The same home without a program or Ollama: the advice text takes the place of the version, and
  // the download now says that it needs the program.
  open(bare());
  const Json bare_state = call("settings_model_setup");
  EXPECT_EQ(bare_state["program"]["found"], false);
  EXPECT_EQ(bare_state["program"]["advice"], LLAMA_SERVER_ADVICE);
  EXPECT_EQ(bare_state["ollama"]["answering"], false);
  EXPECT_EQ(bare_state["files"]["needsProgram"], true)
      << "the download says llama-server is needed";
}

TEST_F(ModelSetupTest, ChoosingLlamaServerChecksThatItRuns) {
  open(bare());
  // No file answer has been set on the host, which counts as closing the chooser without a choice.
  EXPECT_EQ(call("settings_choose_llama_server")["ok"], false) << "cancelled";
  write_text(home() / "notes.txt", "not a program");
  host_.file_answer = (home() / "notes.txt").string();
  Json refused = call("settings_choose_llama_server");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"],
            "\u201cnotes.txt\u201d does not run as llama-server (it gave no version).");
  // The session was opened with a path, yet the settings on disk are still empty: neither that
  // path nor the refused file was written.
  EXPECT_EQ(config::Settings::load().llama_server_path, "");

  // The fake program gives a version when it is run, which is what notes.txt could not do. Only
  // then is the path saved, and the reply carries the new state for the page.
  host_.file_answer = QUILLET_FAKE_LLAMA_SERVER;
  Json chosen = call("settings_choose_llama_server");
  EXPECT_EQ(chosen["ok"], true);
  EXPECT_EQ(chosen["message"], "llama-server 9999 (fake) chosen.");
  EXPECT_EQ(chosen["state"]["program"]["found"], true);
  EXPECT_EQ(config::Settings::load().llama_server_path, QUILLET_FAKE_LLAMA_SERVER);
}

TEST_F(ModelSetupTest, ARemoteServerIsSavedAndTestedWithoutShowingTheKey) {
  test_support::ModelServerOptions options;
  options.api_key = "s3cret-key";
  test_support::ModelServer remote(options);
  remote.start();
  // 0.0.0.0 reaches this computer's servers, but is not a loopback address:
  // a stand-in for a host on the network.
  const std::string address = "http://0.0.0.0:" + std::to_string(remote.port()) + "/v1";
  open(bare());
  // An address that is not http and an empty model name are mistakes of the caller, so they throw
  // instead of answering with ok false.
  EXPECT_THROW(call("settings_set_remote", Json::array({"ftp://x", "m", ""})),
               std::invalid_argument);
  EXPECT_THROW(call("settings_set_remote", Json::array({address, "", ""})), std::invalid_argument);

  // Saving does not try the key, so a wrong one is stored and reported as saved. It is the
  // connection test that finds it refused.
  Json saved = call("settings_set_remote", Json::array({address, "qwen3-vl", "wrong"}));
  EXPECT_EQ(saved["state"]["remote"]["keySaved"], true);
  Json refused = call("settings_test_connection");
  EXPECT_EQ(refused["ready"], false);
  // The refusal ends the test at its first step; with the right key below there are three.
  ASSERT_EQ(refused["steps"].size(), 1u);
  EXPECT_EQ(refused["steps"][0]["detail"], model::KEY_REFUSED_TEXT);

  call("settings_set_remote", Json::array({address, "qwen3-vl", "s3cret-key"}));
  const Json state = call("settings_model_setup");
  // Searches the whole reply as text, so the key would be found under whatever name it came back.
  EXPECT_EQ(state.dump().find("s3cret-key"), std::string::npos) << "the key never goes back";
  Json tested = call("settings_test_connection");
  EXPECT_EQ(tested["ready"], true) << tested.dump();
  ASSERT_EQ(tested["steps"].size(), 3u);
  for (const auto& step : tested["steps"]) {
    EXPECT_EQ(step["ok"], true) << step.dump();
    // A local server may answer within a millisecond, so zero is allowed.
    EXPECT_GE(step["ms"].get<std::int64_t>(), 0);
  }
  const config::Settings disk = config::Settings::load();
  EXPECT_EQ(disk.base_url, address);
  EXPECT_EQ(disk.model, "qwen3-vl");
  EXPECT_EQ(disk.api_key, "s3cret-key");
  // A server at a given address is not one Quillet should start, so saving it leaves this off.
  EXPECT_FALSE(disk.manage_server);
  // An empty key leaves the saved one.
  call("settings_set_remote", Json::array({address, "qwen3-vl", ""}));
  EXPECT_EQ(config::Settings::load().api_key, "s3cret-key");
}

// From a clean home where only an Ollama server answers: the checklist says
// so, the user picks the model that takes images, analyses and renames.
TEST_F(ModelSetupTest, FromACleanHomeWithOllamaToTheFirstRename) {
  test_support::ModelServerOptions options;
  options.port = 0;
  options.ollama = true;
  options.ollama_models = {{"llama3:8b", false}, {"qwen2.5vl:3b", true}};
  test_support::ModelServer ollama(options);
  ollama.start();
  const fs::path dir = home() / "Scans";
  write_text(dir / "scan1.txt", "Garden invoice for March from Green Leaf Supplies");
  config::Settings s = bare();
  s.fallback_base_url = ollama.base_url();
  // Begins on the model that takes no images, so the test gets nowhere unless the choice made
  // below takes effect.
  s.fallback_model = "llama3:8b";
  open(s);

  Json state = call("settings_model_setup");
  ASSERT_EQ(state["ollama"]["answering"], true);
  std::string vision_model;
  // Finds the model in the reply, as a user would from the page, instead of writing its name in
  // the test. Just one of the listed models takes images, so the loop can settle on only one.
  for (const auto& m : state["ollama"]["models"]) {
    if (m["vision"] == true) {
      vision_model = m["name"];
    }
  }
  ASSERT_EQ(vision_model, "qwen2.5vl:3b");
  // The reply brings the state after the change, so the page need not ask for it again.
  state = call("settings_set_ollama", Json::array({ollama.base_url(), vision_model}))["state"];
  EXPECT_EQ(
      state["using"]["line"].get<std::string>().rfind("Quillet uses Ollama with qwen2.5vl:3b", 0),
      0u);

  const test_support::RunEvents run = analyze(dir, std::chrono::seconds(30));
  ASSERT_EQ(run.started["ok"], true);
  // back() on an empty list is undefined, so a run without cards gives a null value here and the
  // checks below report it.
  const Json card = run.cards.empty() ? Json() : run.cards.back();
  ASSERT_EQ(run.end, "done");
  ASSERT_EQ(card["ok"], true) << card.dump();
  const auto chats = ollama.requests("/v1/chat/completions");
  ASSERT_FALSE(chats.empty());
  // Checks what the server was really asked for, not only what the page says.
  EXPECT_EQ(chats.back().json()["model"], "qwen2.5vl:3b");
  // Sends back the card's id with the proposed name, as the Rename page does when the user accepts
  // a proposal. The file check after it shows that the rename reached the disk.
  Json applied = call(
      "rename_apply",
      Json::array({Json::array({{{"id", card["id"]}, {"name", card["proposed"]}}}), "auto", ""}));
  EXPECT_EQ(applied["renamed"], 1) << applied.dump();
  EXPECT_TRUE(fs::exists(dir / card["proposed"].get<std::string>()));
}

// Model files already in the models folder are offered, each with its own
// projector, so a user picks one instead of typing a path.
TEST_F(ModelSetupTest, ModelFilesAlreadyHereArePickedNotTyped) {
  const fs::path models = home() / ".corvane" / "models";
  // The contents are single letters, because files in this folder are offered and paired by name
  // alone. Files from elsewhere are opened and checked, as
  // OwnModelFilesAreCheckedBeforeTheyAreUsed shows.
  write_text(models / "Qwen3VL-4B-Q4_K_M.gguf", "w");
  write_text(models / "mmproj-Qwen3VL-4B-F16.gguf", "p");
  write_text(models / "SmolVLM-500M.gguf", "w");
  write_text(models / "mmproj-SmolVLM-500M-f16.gguf", "p");
  write_text(models / "TextOnly-1B.gguf", "w");
  write_text(models / "notes.txt", "not a model");
  // The projector is found although its ending differs from the model's, as Q4_K_M and F16 do. A
  // projector is not offered as a model, notes.txt is left out, and a model without a projector
  // gets an empty text.
  EXPECT_EQ(local_model_files(), (std::vector<std::pair<std::string, std::string>>{
                                     {(models / "Qwen3VL-4B-Q4_K_M.gguf").string(),
                                      (models / "mmproj-Qwen3VL-4B-F16.gguf").string()},
                                     {(models / "SmolVLM-500M.gguf").string(),
                                      (models / "mmproj-SmolVLM-500M-f16.gguf").string()},
                                     {(models / "TextOnly-1B.gguf").string(), ""}}));
  open(bare());
  EXPECT_EQ(call("settings_model_setup")["files"]["local"].size(), 3u);
  // Only the model's path is given; its projector is looked up and both are saved together, so the
  // two cannot come from different models.
  Json used =
      call("settings_use_model_file", Json::array({(models / "SmolVLM-500M.gguf").string()}));
  EXPECT_EQ(used["message"], "SmolVLM-500M.gguf chosen, with mmproj-SmolVLM-500M-f16.gguf.");
  const config::Settings disk = config::Settings::load();
  EXPECT_EQ(disk.model_gguf, (models / "SmolVLM-500M.gguf").string());
  EXPECT_EQ(disk.mmproj_gguf, (models / "mmproj-SmolVLM-500M-f16.gguf").string());
  EXPECT_EQ(used["state"]["files"]["local"][1]["chosen"], true);
  // Being in the models folder is not enough, and neither is being a file that exists: both paths
  // are refused because they are not among the models offered.
  EXPECT_THROW(call("settings_use_model_file", Json::array({(models / "notes.txt").string()})),
               std::invalid_argument);
  EXPECT_THROW(call("settings_use_model_file", Json::array({"/etc/passwd"})),
               std::invalid_argument);
}

// A llama-server built without version information says "0 (unknown)":
// that is said as no version, not as version 0.
TEST_F(ModelSetupTest, ABuildWithoutAVersionIsSaidSo) {
  const fs::path program = home() / "bin" / "llama-server";
  // Writes to the error stream, so the version has to be read from there and not only from
  // standard output.
  write_text(program, "#!/bin/sh\necho 'version: 0 (unknown)' >&2\necho 'built with cc' >&2\n");
  // The file needs the execute permission, or it could not be run to ask for its version.
  fs::permissions(program, fs::perms::owner_all);
  open(bare());
  host_.file_answer = program.string();
  const Json chosen = call("settings_choose_llama_server");
  EXPECT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(chosen["message"], "llama-server chosen (its build gives no version number).");
  EXPECT_EQ(chosen["state"]["program"]["found"], true);
  // An empty version together with found true: the program is usable, and only its number is
  // unknown.
  EXPECT_EQ(chosen["state"]["program"]["version"], "");
}

// Model files the user already has, anywhere: chosen with two file choosers,
// each file checked before anything is saved, and said back with its folder.
TEST_F(ModelSetupTest, OwnModelFilesAreCheckedBeforeTheyAreUsed) {
  const fs::path dir = home() / "Downloads" / "models";
  // The length is given because the text has zero bytes in it, at which a plain C string would
  // end: 4 bytes of "GGUF", 4 more, and 7 of "weights" make 15. The projector below has 4 + 4 + 4
  // = 12.
  write_text(dir / "Qwen3VL-4B-Q4_K_M.gguf", std::string("GGUF\x03\0\0\0weights", 15));
  write_text(dir / "mmproj-Qwen3VL-4B-F16.gguf", std::string("GGUF\x03\0\0\0proj", 12));
  write_text(dir / "notes.gguf", "not a model at all");
  // Two bytes, fewer than the four of the magic, so the check must cope with a short read.
  write_text(dir / "short.gguf", "GG");
  fs::create_directories(dir / "folder.gguf");
  write_text(dir / "locked.gguf", "nope");
  fs::permissions(dir / "locked.gguf", fs::perms::none);
  const std::string model = (dir / "Qwen3VL-4B-Q4_K_M.gguf").string();
  const std::string projector = (dir / "mmproj-Qwen3VL-4B-F16.gguf").string();
  // The answers are given to the choosers in order, the model first and then the projector, and an
  // empty optional is a cancel. An empty message_start is a prefix of any text, so the cancelled
  // case checks only that the reply is not ok and nothing is saved.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> answers;
    const char* message_start; // "" for a cancel at the first chooser
  };
  const bool root = ::geteuid() == 0; // root reads a file without permissions
  // The second chooser is reached only by a model file that passes, so the first six cases give
  // one answer and the last three give two.
  const std::vector<Case> cases = {
      {"cancelled", {std::nullopt}, ""},
      {"a missing model", {(dir / "gone.gguf").string()}, "The model file is not there: [Errno 2]"},
      {"not GGUF",
       {(dir / "notes.gguf").string()},
       "The model file \u201cnotes.gguf\u201d is not a GGUF file"},
      {"too short for the magic",
       {(dir / "short.gguf").string()},
       "The model file \u201cshort.gguf\u201d is not a GGUF file"},
      {"a folder",
       {(dir / "folder.gguf").string()},
       "The model file \u201cfolder.gguf\u201d is not a file."},
      {"unreadable",
       {(dir / "locked.gguf").string()},
       root ? "The model file \u201clocked.gguf\u201d is not a GGUF file"
            : "The model file cannot be read: [Errno 13]"},
      {"the projector cancelled", {model, std::nullopt}, "Nothing changed: the model reads images"},
      {"a projector that is not GGUF",
       {model, (dir / "notes.gguf").string()},
       "The projector \u201cnotes.gguf\u201d is not a GGUF file"},
      {"the model file twice", {model, model}, "The projector is a file of its own"},
  };
  open(bare());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole list, so answers left over from one case cannot be taken by the next.
    host_.file_answers.assign(c.answers.begin(), c.answers.end());
    const Json refused = call("settings_choose_model_files");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["message"].get<std::string>().rfind(c.message_start, 0), 0u)
        << refused["message"];
    // Also holds when the model itself was fine and only the projector was refused or cancelled:
    // the two are saved as a pair or not at all.
    EXPECT_EQ(config::Settings::load().model_gguf, "") << "nothing saved";
  }

  host_.file_answers = {model, projector};
  const Json chosen = call("settings_choose_model_files");
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(chosen["message"], "Quillet now uses Qwen3VL-4B-Q4_K_M.gguf with "
                               "mmproj-Qwen3VL-4B-F16.gguf, in " +
                                   dir.string() + ".");
  const config::Settings disk = config::Settings::load();
  EXPECT_EQ(disk.model_gguf, model);
  EXPECT_EQ(disk.mmproj_gguf, projector);
  EXPECT_EQ(chosen["state"]["files"]["present"], true);
  EXPECT_EQ(
      chosen["state"]["files"]["text"],
      "In use: your own model files, Qwen3VL-4B-Q4_K_M.gguf with mmproj-Qwen3VL-4B-F16.gguf, in " +
          dir.string() + ".");
  const std::string status = call("settings_model_status")["text"];
  // The files were chosen in the choosers, so the status must not send the user to another
  // section; it names their folder instead.
  EXPECT_EQ(status.find("Advanced"), std::string::npos) << status;
  EXPECT_NE(status.find(dir.string()), std::string::npos) << "says where the files are: " << status;
  const auto questions = host_.questions();
  ASSERT_GE(questions.size(), 2u);
  // The refused cases asked questions too, so the last two are counted from the end. The size is
  // checked first, as size() - 2 would wrap around on a shorter list.
  EXPECT_EQ(questions[questions.size() - 2], "Choose the model file (.gguf)");
  EXPECT_EQ(questions.back(), "Choose its vision projector (the mmproj .gguf file)");

  // Files that have gone since are said to be missing, and the download is offered again.
  fs::remove(model);
  // The settings still name the removed file. Whether it is present is looked up again for this
  // reply, not remembered from the time it was chosen.
  const Json gone = call("settings_model_setup");
  EXPECT_EQ(gone["files"]["present"], false);
  EXPECT_EQ(gone["files"]["canDownload"], true);
  EXPECT_EQ(gone["files"]["text"].get<std::string>().rfind("Your model file is missing: ", 0), 0u);
}

// Test connection tries what is typed and saves nothing; the saved key is
// used only for the address it was saved with.
TEST_F(ModelSetupTest, TestingATypedServerSavesNothing) {
  test_support::ModelServerOptions options;
  options.api_key = "s3cret-key";
  test_support::ModelServer remote(options);
  remote.start();
  const std::string address = "http://0.0.0.0:" + std::to_string(remote.port()) + "/v1";
  open(bare());
  // The settings on disk before any test, against which each case is compared.
  const config::Settings before = config::Settings::load();
  struct Case {
    const char* name;
    Json args;
    bool ready;
  };
  const Case cases[] = {
      {"the right key", Json::array({address, "qwen3-vl", "s3cret-key"}), true},
      {"a wrong key", Json::array({address, "qwen3-vl", "wrong"}), false},
      {"no key, none saved", Json::array({address, "qwen3-vl", ""}), false},
      {"nothing answers", Json::array({test_support::unused_base_url(), "qwen3-vl", ""}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With arguments the call tries what is typed; without them, as other tests use it, it tries
    // the saved settings.
    const Json result = call("settings_test_connection", c.args);
    EXPECT_EQ(result["ready"], c.ready) << result.dump();
    // The reply names the address that was tried, which shows that the typed one was used and not
    // the saved one.
    EXPECT_EQ(result["baseUrl"], c.args[0]);
    const config::Settings disk = config::Settings::load();
    EXPECT_EQ(disk.base_url, before.base_url) << "a test saves nothing";
    EXPECT_EQ(disk.api_key, before.api_key);
  }
  // Empty fields are not the same as no arguments: they are refused, and the saved settings are
  // not tried in their place.
  EXPECT_THROW(call("settings_test_connection", Json::array({"", "", ""})), std::invalid_argument)
      << "empty fields test nothing else instead";

  call("settings_set_remote", Json::array({address, "qwen3-vl", "s3cret-key"}));
  // The same typed values failed above with "no key, none saved". Now a key is saved for this
  // address, so the empty field is filled from it.
  EXPECT_EQ(call("settings_test_connection", Json::array({address, "qwen3-vl", ""}))["ready"], true)
      << "the saved key stands in at its own address";
  const Json state = call("settings_model_setup");
  EXPECT_EQ(state["remote"]["status"], "in-use");
  EXPECT_EQ(state["remote"]["address"], address);
}

// A server Quillet does not start, at an address on this computer, is shown in
// the card while a run uses it.
TEST_F(ModelSetupTest, AServerOfOneselfOnThisComputerIsShownInUse) {
  // Default options, so this server asks for no key and the empty one below is enough.
  test_support::ModelServer local;
  local.start();
  open(bare());
  EXPECT_EQ(call("settings_model_setup")["remote"]["status"], "none");
  // Saved through the form for a remote server although its address is on this computer. The card
  // goes by what was saved there, so it changes from "none" to "in-use".
  call("settings_set_remote", Json::array({local.base_url(), "qwen3-vl", ""}));
  const Json state = call("settings_model_setup");
  EXPECT_EQ(state["remote"]["status"], "in-use");
  EXPECT_EQ(state["remote"]["address"], local.base_url());
  EXPECT_EQ(state["remote"]["model"], "qwen3-vl");
}

// Adds a folder of two letters for tests that follow a choice of server through to a run.
class ModelServerChoiceTest : public ModelSetupTest {
protected:
  // Two plain text files. The tests that expect "ok" to be 2 count on this number, so a third file
  // here would break them.
  fs::path letters() {
    const fs::path dir = home() / "Letters";
    write_text(dir / "a.txt", "Invoice 2024-03-15 from Acme Corp for garden tools");
    write_text(dir / "b.txt", "Letter 2023-11-02 from the city council about parking");
    return dir;
  }
};

// llama-server in router mode: the Model section offers its models, those
// taking images first; until one is chosen a run fails once, in words, and
// sends nothing; after the choice every file is named by that model.
TEST_F(ModelServerChoiceTest, RouterModeAnalysesAfterTheUserPicksAModel) {
  test_support::ModelServerOptions options;
  // Each entry is a name, a load state and whether the model takes images. The one taking images
  // is listed second, so finding it first in the reply shows that the list was sorted.
  options.router_models = {{"notes-7b", "unloaded", false}, {"smolvlm-500m", "loaded", true}};
  test_support::ModelServer router(options);
  router.start();
  config::Settings s = bare();
  s.base_url = router.base_url();
  open(s);
  Json state = call("settings_model_setup");
  // Refers into state and does not copy it, so state must not be assigned again while served is in
  // use. That is why the later reply has a variable of its own.
  const Json& served = state["server"];
  EXPECT_EQ(served["answering"], true);
  EXPECT_EQ(served["router"], true);
  EXPECT_EQ(served["needsChoice"], true);
  ASSERT_EQ(served["models"].size(), 2u);
  EXPECT_EQ(served["models"][0]["name"], "smolvlm-500m") << "the one taking images first";
  // The name in the sentence is the model from the default settings, which bare() leaves as it is
  // and which this router does not have.
  EXPECT_EQ(served["line"], "llama-server answers at " + router.base_url() +
                                " with 2 models, none named \u201cqwen3-vl\u201d \u2014 choose the "
                                "one Quillet should use.");
  EXPECT_EQ(state["using"]["ready"], false) << "not ready until a model is chosen";

  const fs::path dir = letters();
  test_support::RunEvents failed = analyze(dir);
  EXPECT_EQ(failed.end, "failed");
  EXPECT_EQ(failed.payload["message"], model::no_such_model_text("qwen3-vl"));
  EXPECT_TRUE(failed.cards.empty()) << "said once, not file by file";
  // The missing model is noticed before the first file, so not one chat request goes out.
  EXPECT_EQ(router.count("/v1/chat/completions"), 0);

  // The same session goes on after the choice, so the next run has to pick up the new model
  // without being opened again. The first run renamed nothing, so the folder can be analysed once
  // more.
  Json chosen = call("settings_set_server_model", Json::array({"smolvlm-500m"}));
  EXPECT_EQ(chosen["state"]["server"]["needsChoice"], false);
  EXPECT_EQ(config::Settings::load().model, "smolvlm-500m");
  test_support::RunEvents done = analyze(dir);
  ASSERT_EQ(done.end, "done") << done.payload.dump();
  EXPECT_EQ(done.payload["ok"], 2) << done.payload.dump();
  // The failed run sent no chat, so every body here belongs to the second run.
  for (const auto& body : router.chat_bodies()) {
    EXPECT_EQ(body["model"], "smolvlm-500m");
  }
}

// A refused key ends the run once with its sentence, before any file is sent.
TEST_F(ModelServerChoiceTest, ARefusedKeyStopsTheRunOnce) {
  test_support::ModelServerOptions options;
  options.api_key = "right";
  test_support::ModelServer server(options);
  server.start();
  config::Settings s = bare();
  s.base_url = server.base_url();
  s.api_key = "wrong";
  open(s);
  // The folder has two files, so a failure said file by file would give two cards. The run ends
  // before either and sends no chat request.
  test_support::RunEvents run = analyze(letters());
  EXPECT_EQ(run.end, "failed");
  EXPECT_EQ(run.payload["message"], model::KEY_REFUSED_TEXT);
  EXPECT_TRUE(run.cards.empty());
  EXPECT_EQ(server.count("/v1/chat/completions"), 0);
}

// A key saved for one server goes to that server only: another address saved
// without a key of its own drops it, and that address never sees it.
TEST_F(ModelServerChoiceTest, TheKeyStaysWithItsServer) {
  test_support::ModelServerOptions keyed;
  keyed.api_key = "k-for-a";
  // This server wants the key and b does not. Their addresses differ only in the port, so the key
  // must be tied to the port as well as the host.
  test_support::ModelServer a(keyed);
  a.start();
  test_support::ModelServer b;
  b.start();
  const std::string address_a = "http://0.0.0.0:" + std::to_string(a.port()) + "/v1";
  const std::string address_b = "http://0.0.0.0:" + std::to_string(b.port()) + "/v1";
  open(bare());
  call("settings_set_remote", Json::array({address_a, "qwen3-vl", "k-for-a"}));
  EXPECT_EQ(call("settings_test_connection")["ready"], true);
  // A new address with an empty key field. In ARemoteServerIsSavedAndTestedWithoutShowingTheKey
  // the same empty field kept the key, because there the address had not changed.
  Json moved = call("settings_set_remote", Json::array({address_b, "qwen3-vl", ""}));
  EXPECT_EQ(moved["state"]["remote"]["keySaved"], false) << "the page says what is true";
  // Compared with the default of a new Settings, not with an empty text, so the test holds
  // whatever that default is.
  EXPECT_EQ(config::Settings::load().api_key, config::Settings{}.api_key);
  EXPECT_EQ(call("settings_test_connection")["ready"], true);
  analyze(letters());
  // Makes sure the run really reached b; otherwise the loop below could pass without having seen a
  // chat request.
  ASSERT_GT(b.count("/v1/chat/completions"), 0);
  // Looks at every request b received, the checks made before the run included. An Authorization
  // header may be there, as long as it does not carry the key of a.
  for (const auto& r : b.requests()) {
    const auto auth = r.headers.find("Authorization");
    EXPECT_TRUE(auth == r.headers.end() || auth->second.find("k-for-a") == std::string::npos)
        << r.path;
  }
  // Edited by hand: a key whose origin is another server is not sent either.
  config::Settings edited = config::Settings::load();
  // The address on disk is still that of b, while the origin written here is that of a, so
  // effective falls back to the default key. Once base_url is changed to a's address the two agree
  // and the key is used. Only this copy is changed; nothing is saved.
  edited.api_key = "k-for-a";
  edited.api_key_origin = model::origin_of(address_a);
  EXPECT_EQ(EngineBinding::effective(edited, false).api_key, config::Settings{}.api_key);
  edited.base_url = address_a;
  EXPECT_EQ(EngineBinding::effective(edited, false).api_key, "k-for-a");
}

// Ollama without the model the settings name, with one model that takes
// images: the Model section and the run both use it, and say so.
TEST_F(ModelServerChoiceTest, OllamasOnlyModelForImagesIsUsed) {
  test_support::ModelServerOptions options;
  options.ollama = true;
  options.ollama_models = {{"llama3:8b", false}, {"qwen2.5vl:3b", true}};
  test_support::ModelServer ollama(options);
  ollama.start();
  config::Settings s = bare();
  // Sets the address but leaves fallback_model at its default, which this server does not list.
  // With a single model that takes images there is no doubt which to use, so no choice is asked
  // for, unlike in the router test.
  s.fallback_base_url = ollama.base_url();
  open(s);
  const Json state = call("settings_model_setup");
  EXPECT_EQ(state["using"]["ready"], true);
  EXPECT_EQ(state["ollama"]["inUse"], "qwen2.5vl:3b");
  EXPECT_EQ(state["using"]["line"].get<std::string>().rfind(
                "Quillet uses Ollama with qwen2.5vl:3b, its only model that takes images", 0),
            0u)
      << state["using"]["line"];
  test_support::RunEvents run = analyze(letters());
  ASSERT_EQ(run.end, "done") << run.payload.dump();
  EXPECT_EQ(run.payload["ok"], 2);
  // The page and the run must agree on the model, so the requests are checked as well as the
  // sentence.
  for (const auto& body : ollama.chat_bodies()) {
    EXPECT_EQ(body["model"], "qwen2.5vl:3b");
  }
}

// Newer llama-server builds listen on 9931 by default: with the default
// address and nothing at 8080, a llama-server there is found and used.
TEST_F(ModelServerChoiceTest, ALlamaServerOnTheNewDefaultPortIsFound) {
  // The new port is tried only when nothing answers at the default address. A server there, even
  // one still loading or refusing the key, would be used instead, so the test cannot say anything
  // and is skipped.
  if (model::probe_state("http://127.0.0.1:8080/v1", "") != model::ServerState::Down) {
    GTEST_SKIP() << "something answers at 8080 on this machine";
  }
  test_support::ModelServerOptions options;
  options.port = model::LLAMA_NEW_PORT;
  test_support::ModelServer server(options);
  // The port is fixed by what is tested, so another free one cannot be taken. If start fails the
  // test is skipped, not failed.
  try {
    server.start();
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 9931 is taken on this machine";
  }
  config::Settings s = bare();
  // Puts back the default address that bare() replaced, since looking at the new port belongs to
  // that address.
  s.base_url = "http://127.0.0.1:8080/v1";
  open(s);
  const Json state = call("settings_model_setup");
  EXPECT_EQ(state["server"]["address"], "http://127.0.0.1:9931/v1");
  EXPECT_EQ(state["using"]["line"].get<std::string>().rfind(
                "Quillet uses the model server on this computer at http://127.0.0.1:9931/v1", 0),
            0u)
      << state["using"]["line"];
  test_support::RunEvents run = analyze(letters());
  ASSERT_EQ(run.end, "done") << run.payload.dump();
  EXPECT_EQ(run.payload["ok"], 2);
  // One request for each of the two letters, all at the server that was found and not at the
  // address in the settings.
  EXPECT_EQ(server.count("/v1/chat/completions"), 2);
}

} // namespace
} // namespace quillet::shell
