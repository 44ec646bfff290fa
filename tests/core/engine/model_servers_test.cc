// Runs of files against the model servers people run today, each played by
// the test model server as the real one answers: llama-server in router mode,
// Ollama's OpenAI-compatible endpoint, thinking models, a context too small
// for the file, and names in every script.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/model/listener_owner.h"
#include "core/model/server_models.h"
#include "core/model/server_probe.h"
#include "core/util/unicode.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ModelServer;
using test_support::ModelServerOptions;

class ModelServersTest : public test_support::HomeTest {
protected:
  // Plans `files` with the document profile against `server`.
  std::vector<RenameProposal> plan(ModelServer& server, const std::vector<std::string>& files,
                                   const std::string& model = "qwen3-vl") {
    return plan(server.base_url(), files, model);
  }

  std::vector<RenameProposal> plan(const std::string& base_url,
                                   const std::vector<std::string>& files,
                                   const std::string& model = "qwen3-vl") {
    config::Settings s;
    s.base_url = base_url;
    s.model = model;
    s.max_retries = 0;
    s.request_timeout = 10;
    s.name_format = "kebab";
    auto history = std::make_shared<journal::History>();
    Engine engine(std::shared_ptr<model::VisionBackend>(model::create_backend(
                      s,
                      [](double seconds) {
                        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                      },
                      model::LoadWait{5.0, 0.05})),
                  history);
    RunOptions run = RunOptions::saved_defaults(s);
    run.profile = "document";
    return engine.plan(files, run, s, {});
  }

  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = home() / "in" / name;
    test_support::write_text(p, content);
    return p.string();
  }

  std::vector<std::string> letters() {
    return {file("a.txt", "Invoice 2024-03-15 from Acme Corp for garden tools"),
            file("b.txt", "Letter 2023-11-02 from the city council about parking"),
            file("c.txt", "Receipt 2025-01-20 from Corner Bakery for bread")};
  }
};

// Router mode lists several models with their state; a request must name one
// of them. With a name it does not list, the run fails once, in words, before
// any file is sent; with one of its models, every file is named.
TEST_F(ModelServersTest, RouterModeNamesOneOfItsModels) {
  ModelServerOptions options;
  options.router_models = {{"smolvlm-500m", "loaded", true}, {"qwen2.5-vl-3b", "unloaded", true}};
  ModelServer router(options);
  router.start();
  const auto files = letters();
  try {
    plan(router, files, "qwen3-vl");
    FAIL() << "a model the router does not have ends the run";
  } catch (const model::BackendError& e) {
    EXPECT_EQ(e.failure(), model::Failure::NoSuchModel);
    EXPECT_STREQ(e.what(), "The model server has no model named \u201cqwen3-vl\u201d \u2014 choose "
                           "one of its models in Settings \u2192 Model");
  }
  EXPECT_EQ(router.count("/v1/chat/completions"), 0) << "no file was sent";

  const auto proposals = plan(router, files, "smolvlm-500m");
  ASSERT_EQ(proposals.size(), 3u);
  for (const auto& p : proposals) {
    EXPECT_TRUE(p.ok()) << p.error.value_or("");
  }
  for (const auto& body : router.chat_bodies()) {
    EXPECT_EQ(body["model"], "smolvlm-500m");
  }
  bool asked_props_of_the_model = false;
  for (const auto& r : router.requests("/props")) {
    asked_props_of_the_model = asked_props_of_the_model ||
                               (r.params.count("model") && r.params.at("model") == "smolvlm-500m");
  }
  EXPECT_TRUE(asked_props_of_the_model) << "a router describes a model it is asked about";
}

// A router whose only model is still loading is waited for, then used under
// its own name whatever the settings say.
TEST_F(ModelServersTest, RouterWithOneLoadingModelIsWaitedFor) {
  ModelServerOptions options;
  options.router_models = {{"only-model", "loading", true}};
  options.load_seconds = 0; // the server answers at once; the model loads for a while
  ModelServer router(options);
  router.start();
  const auto proposals = plan(router, {file("a.txt", "Invoice 2024-03-15 from Acme Corp")});
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_TRUE(proposals[0].ok()) << proposals[0].error.value_or("");
  EXPECT_EQ(router.chat_bodies().at(0)["model"], "only-model");
}

// Ollama takes no grammar but honours a JSON schema: every naming request
// carries one, and the names come from the object it returns.
TEST_F(ModelServersTest, OllamaRepliesAreHeldToTheSchema) {
  ModelServerOptions options;
  options.ollama = true;
  options.ollama_models = {{"llama3:8b", false}, {"qwen2.5vl:3b", true}};
  ModelServer ollama(options);
  ollama.start();
  // The model the settings name is not there: the only one that reads images is used.
  const auto proposals = plan(ollama, letters(), "qwen3-vl-4b:latest");
  ASSERT_EQ(proposals.size(), 3u);
  for (const auto& p : proposals) {
    ASSERT_TRUE(p.ok()) << p.error.value_or("");
    EXPECT_EQ(p.raw_output.find('{'), std::string::npos) << "the object became a line";
    EXPECT_NE(p.raw_output.find(" | "), std::string::npos) << p.raw_output;
  }
  // The date and the vocabulary word came through the object.
  EXPECT_EQ(proposals[0].new_name->rfind("2024-03-15", 0), 0u) << *proposals[0].new_name;
  EXPECT_NE(proposals[0].new_name->find("invoice"), std::string::npos) << *proposals[0].new_name;
  const auto bodies = ollama.chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body["model"], "qwen2.5vl:3b");
    EXPECT_FALSE(body.contains("grammar")) << "Ollama has no grammar field";
    ASSERT_EQ(body["response_format"]["type"], "json_schema");
    const json& schema = body["response_format"]["json_schema"]["schema"];
    EXPECT_EQ(schema["required"].size(), schema["properties"].size());
    EXPECT_TRUE(schema["properties"]["date"].contains("maxLength") ||
                schema["properties"]["date"].contains("enum"));
  }
}

// A thinking model, each way servers return its thoughts: told not to think,
// it answers, and every file is named; no request goes without the switch.
TEST_F(ModelServersTest, ThinkingModelsAnswerWithoutThinking) {
  for (const char* style : {"reasoning_content", "reasoning", "tags"}) {
    SCOPED_TRACE(style);
    ModelServerOptions options;
    options.thinking = style;
    ModelServer server(options);
    server.start();
    const auto proposals = plan(server, letters());
    for (const auto& p : proposals) {
      EXPECT_TRUE(p.ok()) << p.error.value_or("");
      EXPECT_EQ(p.raw_output.find("think"), std::string::npos) << p.raw_output;
    }
    for (const auto& body : server.chat_bodies()) {
      EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
      EXPECT_EQ(body["reasoning_effort"], "none");
    }
  }
}

// Replies that hold thoughts and no answer say so in words of their own.
TEST_F(ModelServersTest, AnAnswerSpentThinkingSaysSo) {
  ModelServer server;
  server.start();
  server.add_rule({{"Acme"}, std::nullopt, "<think>\nThe user wants fields. Let me see", 200});
  server.add_rule({{"council"}, std::nullopt, "</think>\n\n", 200});
  const auto proposals = plan(server, letters());
  ASSERT_EQ(proposals.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(proposals[i].error.value_or(""), model::THINKING_TEXT);
    EXPECT_EQ(proposals[i].error_kind, model::Failure::Thinking);
  }
  EXPECT_TRUE(proposals[2].ok());
}

// A server that says its context gets the file's text cut to fit, never the
// prompt; one that does not say answers 400, which becomes words with its
// figures, and is not asked again.
TEST_F(ModelServersTest, ContextTooSmallForTheFile) {
  std::string long_text = "Invoice 2024-03-15 from Acme Corp.";
  while (long_text.size() < 30000) {
    long_text += " Line item: garden tools, hoses, seeds and soil.";
  }
  {
    ModelServerOptions options;
    options.context_tokens = 1800;
    ModelServer server(options);
    server.start();
    const auto proposals = plan(server, {file("long.txt", long_text)});
    ASSERT_TRUE(proposals.at(0).ok()) << proposals[0].error.value_or("");
    const json body = server.chat_bodies().at(0);
    const std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("Reply with EXACTLY one line"), std::string::npos)
        << "the prompt is whole";
  }
  {
    ModelServerOptions options;
    options.context_tokens = 1800;
    options.props = false; // says nothing of its context
    ModelServer server(options);
    server.start();
    const auto proposals = plan(server, {file("long.txt", long_text)});
    const std::string error = proposals.at(0).error.value_or("");
    EXPECT_EQ(proposals[0].error_kind, model::Failure::TooLong);
    EXPECT_EQ(error.rfind("This file needs ", 0), 0u) << error;
    EXPECT_NE(error.find(" tokens but the model server holds 1800 \u2014 start llama-server with "
                         "a larger --ctx-size (or set num_ctx in Ollama), or lower the image "
                         "quality in Settings"),
              std::string::npos)
        << error;
    EXPECT_EQ(server.count("/v1/chat/completions"), 1) << "not retried";
  }
}

// A server bound by the grammar writes what its free-text rule admits: the
// letters of every script reach the names.
TEST_F(ModelServersTest, EveryScriptsLettersReachTheNames) {
  ModelServer server;
  server.start();
  const auto proposals =
      plan(server, {file("a.txt", "Müller Łódź Société Générale 2024-03-15 invoice"),
                    file("b.txt", "Ελληνικά Кириллица 2024-03-16 letter")});
  ASSERT_EQ(proposals.size(), 2u);
  ASSERT_TRUE(proposals[0].ok() && proposals[1].ok());
  const std::string first = *proposals[0].new_name;
  for (const char* letters : {"müller", "Łódź", "société", "générale"}) {
    EXPECT_NE(util::to_lower(first).find(util::to_lower(letters)), std::string::npos)
        << first << " lacks " << letters;
  }
  const std::string second = *proposals[1].new_name;
  EXPECT_NE(second.find("λληνικά"), std::string::npos) << second;
  EXPECT_NE(second.find("ириллица"), std::string::npos) << second;
  const json body = server.chat_bodies().at(0);
  EXPECT_NE(body["grammar"].get<std::string>().find("text ::= "), std::string::npos);
}

// A listener on a loopback port that belongs to another account gets no file:
// the run fails once, in words, before anything is sent to it.
TEST_F(ModelServersTest, AServerOfAnotherAccountGetsNoFiles) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a listener of another account needs root";
  }
  const int port = test_support::unused_port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4)) {
      ::_exit(3);
    }
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        ::close(c);
      }
    }
  }
  // Waits for the listener to be there, as the table shows it.
  while (model::loopback_listener_uid(port) != 65534u) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the listener could not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  const auto words = model::foreign_listener_text(url);
  bool run_refused = false;
  try {
    plan(url, {file("a.txt", "Dear tenant, the rent is due")});
  } catch (const model::BackendError& e) {
    run_refused = e.failure() == model::Failure::Foreign && words && e.what() == *words;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(words.has_value());
  EXPECT_TRUE(run_refused) << "the run ends before anything is sent";
  EXPECT_EQ(*words, "The model server at " + url +
                        " runs under another account of this computer \u2014 Quillet sends your "
                        "files only to a server of yours");
  // The user's own server passes.
  ModelServer mine;
  mine.start();
  EXPECT_FALSE(model::foreign_listener_text(mine.base_url()).has_value());
  EXPECT_EQ(model::loopback_listener_uid(mine.port()), ::getuid());
}

} // namespace
} // namespace quillet::engine

namespace quillet::engine {
namespace {

// A large, slow Ollama: the capabilities of its first models are asked in
// parallel under one deadline, and kept, so the Model section never holds a
// worker for each model in turn.
TEST_F(ModelServersTest, ALargeSlowOllamaIsAskedInParallelOnce) {
  ModelServerOptions options;
  options.ollama = true;
  for (int i = 0; i < 30; ++i) {
    options.ollama_models.push_back({"model-" + std::to_string(i) + ":7b", i == 3});
  }
  options.show_delay_seconds = 0.3;
  ModelServer ollama(options);
  ollama.start();
  auto seeing = [](const std::vector<model::OllamaModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) {
      if (m.vision) {
        out.push_back(m.name);
      }
    }
    return out;
  };
  const auto first = model::ollama_models(ollama.base_url(), 5.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 31u) << "every model is listed, the embedding model too";
  EXPECT_EQ(seeing(*first), std::vector<std::string>{"model-3:7b"});
  EXPECT_EQ(ollama.count("/api/show"), static_cast<int>(model::OLLAMA_SHOW_LIMIT));
  // Each later listing asks about the models not yet known, as many at most;
  // once all are known, none.
  int asked = ollama.count("/api/show");
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(model::ollama_models(ollama.base_url(), 5.0).has_value());
    const int now = ollama.count("/api/show");
    EXPECT_LE(now - asked, static_cast<int>(model::OLLAMA_SHOW_LIMIT));
    asked = now;
  }
  EXPECT_EQ(asked, 31) << "each model asked about once";
}

// A server that says "Loading model" to every request and never loads costs
// a few files, as a server that went away does; the rest fail at once.
TEST_F(ModelServersTest, AServerLoadingForeverIsGivenUpOn) {
  ModelServer server;
  server.start();
  server.add_rule({{"File content"}, std::nullopt, "Loading model", 503});
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(file("f" + std::to_string(i) + ".txt", "Invoice number " + std::to_string(i)));
  }
  const auto proposals = plan(server, files);
  ASSERT_EQ(proposals.size(), files.size());
  for (const auto& p : proposals) {
    EXPECT_FALSE(p.ok());
  }
  EXPECT_EQ(proposals[0].error_kind, model::Failure::Loading);
  // Each of the first REFUSED_FILES_LIMIT files is sent, waited for once and
  // sent again; the others are not sent at all.
  EXPECT_EQ(server.count("/v1/chat/completions"), 2 * REFUSED_FILES_LIMIT);
}

} // namespace
} // namespace quillet::engine

namespace quillet::engine {
namespace {

// Where the server gives token probabilities, each field gets the model's
// confidence in it; a server without them changes nothing.
TEST_F(ModelServersTest, FieldConfidenceFromTokenProbabilities) {
  ModelServerOptions options;
  options.logprobs = true;
  options.doubtful_words = {"acme"};
  ModelServer server(options);
  server.start();
  const auto proposals = plan(server, {file("a.txt", "Invoice from Acme Corp on 2024-03-15")});
  ASSERT_TRUE(proposals.at(0).ok()) << proposals[0].error.value_or("");
  const auto& sure = proposals[0].confidence;
  ASSERT_FALSE(sure.empty());
  bool doubted = false;
  bool trusted = false;
  for (const auto& [field, confidence] : sure) {
    const std::string value = naming::field_value(proposals[0].fields, field);
    SCOPED_TRACE(field + " = " + value);
    if (value.find("acme") != std::string::npos) {
      EXPECT_LT(confidence, LOW_CONFIDENCE);
      doubted = true;
    } else {
      EXPECT_GT(confidence, 0.9);
      trusted = true;
    }
  }
  EXPECT_TRUE(doubted && trusted);
  EXPECT_EQ(server.chat_bodies().at(0)["logprobs"], true) << "asked for";

  ModelServer plain;
  plain.start();
  const auto without = plan(plain, {file("b.txt", "Invoice from Acme Corp on 2024-03-15")});
  ASSERT_TRUE(without.at(0).ok());
  EXPECT_TRUE(without[0].confidence.empty());
}

} // namespace
} // namespace quillet::engine
