/*
 * Runs the chat backend against a local HTTP model server and checks both sides: the requests that
 * arrive there and the replies or errors the caller gets. Rules added to the server make it fail,
 * stall or send blank text; without one it answers normally. Waits between attempts go into a
 * list, so the backoff is checked without real sleeping. Failures must reach the caller as
 * BackendError with a fixed wording.
 */
#include "core/model/vision_backend.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/naming/profiles.h"
#include "support/model_server.h"

namespace quillet::model {
namespace {

using nlohmann::json;
using testing::ModelServer;
using testing::ReplyRule;

// Gives each test its own running server and sleep list. Backends from backend() capture the
// fixture, so they must not outlive it; the tests keep them as locals.
class VisionBackendTest : public ::testing::Test {
protected:
  void SetUp() override { server_.start(); }

  config::Settings settings() const {
    config::Settings s;
    s.base_url = server_.base_url();
    s.api_key = "key-123";
    s.request_timeout = 5;
    return s;
  }

  // A backend whose sleeps are recorded instead of waited.
  std::unique_ptr<VisionBackend> backend(config::Settings s) {
    return create_backend(s, [this](double seconds) {
      // The sleep function runs on whichever thread called describe, and one test calls it from
      // four, so the list needs the lock.
      std::lock_guard lock(sleeps_lock_);
      sleeps_.push_back(seconds);
    });
  }

  ModelServer server_;
  std::mutex sleeps_lock_;
  std::vector<double> sleeps_;
};

TEST_F(VisionBackendTest, ImageRequestBodyIsExact) {
  auto b = backend(settings());
  EXPECT_EQ(b->describe({"image", "QUJD"}, "SYS", "Look.", {}), "ok");
  auto chats = server_.requests("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  // Comparing the raw text rather than parsed JSON also pins the key order and shows that unset
  // options such as max_tokens leave no key behind. The literals join into one line without
  // spaces.
  EXPECT_EQ(chats[0].body,
            R"({"model":"qwen3-vl","messages":[{"role":"system","content":"SYS"},{"role":"user",)"
            R"("content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}},)"
            R"({"type":"text","text":"Look."}]}],"temperature":0.0})");
  EXPECT_EQ(chats[0].headers["Authorization"], "Bearer key-123");
  EXPECT_EQ(server_.count("/props"), 0) << "no grammar, no probe";
}

TEST_F(VisionBackendTest, TextRequestWithPrimingAndGrammar) {
  auto b = backend(settings());
  const auto& doc = *naming::find_profile(naming::builtin_profiles(), "document");
  DescribeOptions options;
  options.temperature = 0.5;
  options.grammar = doc.gbnf_grammar();
  options.priming = doc.priming_messages();
  options.max_tokens = 64;
  b->describe({"text", "abc"}, doc.system_prompt(), "Classify this file.", options);
  json body = server_.requests("/v1/chat/completions").at(0).json();
  // One system message, two priming messages and the user message make four, in that order.
  ASSERT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], doc.priming_messages()[0]);
  EXPECT_EQ(body["messages"][2], doc.priming_messages()[1]);
  EXPECT_EQ(
      body["messages"][3]["content"],
      json::array({{{"type", "text"}, {"text", "Classify this file.\n\nFile content:\nabc"}}}));
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["grammar"], doc.gbnf_grammar());
  // Setting a grammar makes the backend ask /props, to learn whether the server can take one.
  EXPECT_EQ(server_.count("/props"), 1);

  // An empty user prompt still carries the label.
  b->describe({"text", "x"}, "S", "", {});
  json second = server_.requests("/v1/chat/completions").at(1).json();
  EXPECT_EQ(second["messages"][1]["content"][0]["text"], "\n\nFile content:\nx");
  EXPECT_FALSE(second.contains("max_tokens"));
  EXPECT_FALSE(second.contains("grammar"));
}

TEST_F(VisionBackendTest, GrammarDroppedWithoutPropsAndProbedOnce) {
  server_.set_props(false);
  config::Settings s = settings();
  s.base_url = server_.base_url() + "/"; // the probe goes to the root all the same
  auto b = backend(s);
  DescribeOptions options;
  options.grammar = "root ::= \"x\"";
  // The three calls share one backend, which has to remember the failed probe: three chat
  // requests, but one request to /props.
  for (int i = 0; i < 3; ++i) {
    b->describe({"text", "abc"}, "S", "U", options);
  }
  EXPECT_EQ(server_.count("/props"), 1);
  for (const auto& r : server_.requests("/v1/chat/completions")) {
    EXPECT_FALSE(r.json().contains("grammar"));
  }
}

TEST_F(VisionBackendTest, RetriesWithBackoffThenFails) {
  // The rule has no `times` limit, so it answers the later attempts too.
  server_.add_rule({.reply = "boom", .status = 500});
  auto b = backend(settings());
  try {
    b->describe({"text", "abc"}, "S", "U");
    FAIL() << "expected BackendError";
  } catch (const BackendError& e) {
    std::string msg = e.what();
    // rfind with position 0 tests for a prefix, which leaves the server's own error text after the
    // dash open.
    EXPECT_EQ(msg.rfind("model request failed after retries: Error code: 500 - ", 0), 0u) << msg;
  }
  EXPECT_EQ(server_.count("/v1/chat/completions"), 3);
  // Three attempts have two waits between them, the second twice the first: 1.5 s, then 3.0 s. No
  // wait follows the last attempt.
  EXPECT_EQ(sleeps_, (std::vector<double>{1.5, 3.0}));
}

TEST_F(VisionBackendTest, EmptyRepliesAreRetried) {
  // White space alone counts as an empty reply. This rule is used up after one request, so the
  // second attempt gets the usual "ok" and the count is 2.
  server_.add_rule({.reply = " \n ", .times = 1});
  auto b = backend(settings());
  EXPECT_EQ(b->describe({"text", "abc"}, "S", "U"), "ok");
  EXPECT_EQ(server_.count("/v1/chat/completions"), 2);

  server_.add_rule({.reply = "   "});
  config::Settings s = settings();
  // Permits one retry, and as the new rule has no limit, that attempt comes back blank too and the
  // call gives up.
  s.max_retries = 1;
  try {
    backend(s)->describe({"text", "abc"}, "S", "U");
    FAIL();
  } catch (const BackendError& e) {
    EXPECT_STREQ(e.what(), "model request failed after retries: model returned an empty reply");
  }
}

TEST_F(VisionBackendTest, FailureWordingByKind) {
  struct Case {
    const char* name;
    int status;
    double delay;
    bool closed_port;
    std::string word;
  };
  // The rows with status 200 fail for other reasons: one address has no listener, and the other
  // reply takes 0.8 s against a request time-out of 0.3 s.
  const Case cases[] = {
      {"rejected request", 400, 0, false, "error code: 400 - "},
      {"server-side error", 503, 0, false, "error code: 503 - "},
      {"refused connection", 200, 0, true, "connection"},
      {"time-out", 200, 0.8, false, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    server.start();
    // The refused-connection row needs no rule, because its request goes to an unused port instead
    // of this server.
    if (c.status != 200 || c.delay > 0) {
      server.add_rule({.reply = "nope", .status = c.status, .delay_seconds = c.delay});
    }
    config::Settings s = settings();
    s.base_url = c.closed_port
                     ? "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1"
                     : server.base_url();
    // Zero retries means a single attempt, so the message describes that one failure.
    s.max_retries = 0;
    s.request_timeout = 0.3;
    try {
      backend(s)->describe({"text", "abc"}, "S", "U");
      FAIL();
    } catch (const BackendError& e) {
      std::string lower = e.what();
      // The table holds lower-case words, while the messages have capitals, as in "Error code" or
      // "Connection error".
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_NE(lower.find(c.word), std::string::npos) << e.what();
    }
  }
}

TEST_F(VisionBackendTest, HealthCheck) {
  auto b = backend(settings());
  EXPECT_NO_THROW(b->health_check());
  EXPECT_EQ(server_.requests("/v1/models").at(0).headers["Authorization"], "Bearer key-123");

  config::Settings s = settings();
  s.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  try {
    backend(s)->health_check();
    FAIL();
  } catch (const BackendError& e) {
    std::string msg = e.what();
    // The message repeats the base URL as it was configured, and the hint about starting a server
    // follows on a line of its own.
    EXPECT_EQ(msg.rfind("Cannot reach model server at " + s.base_url + ": Connection error", 0), 0u)
        << msg;
    EXPECT_NE(msg.find("\nIs llama-server / Ollama running?"), std::string::npos);
  }
}

TEST_F(VisionBackendTest, ConcurrentDescribeFromFourThreads) {
  auto b = backend(settings());
  const auto& generic = *naming::find_profile(naming::builtin_profiles(), "generic");
  // Sized before the threads start, so that each thread writes to its own slot and the vector
  // never reallocates. No lock is needed, and the slots are read after the joins.
  std::vector<std::string> replies(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        replies[i] = b->describe({"text", "topic" + std::to_string(i) + " words here"},
                                 generic.system_prompt(), generic.user_prompt());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < 4; ++i) {
    // Each thread sends its own topic word and the reply starts with it, so a reply handed to the
    // wrong caller would show here.
    EXPECT_EQ(replies[i].rfind("topic" + std::to_string(i) + " words", 0), 0u) << replies[i];
  }
  // 4 threads times 5 calls; a higher count would mean that some request was retried.
  EXPECT_EQ(server_.count("/v1/chat/completions"), 20);
}

TEST(CreateBackend, UnknownKindIsRejected) {
  config::Settings s;
  s.backend = "mystery";
  try {
    // The kind is checked when the backend is created, before any request, and the error is
    // invalid_argument rather than BackendError.
    create_backend(s);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown backend: mystery");
  }
}

} // namespace
} // namespace quillet::model
