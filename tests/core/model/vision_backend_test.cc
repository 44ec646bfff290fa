/*
 * Drives the backend made by create_backend against a local ModelServer and checks both ends of
 * the exchange. A test sets options or reply rules on the server, calls describe or health_check,
 * and then compares the recorded requests, the reply or the BackendError. Before the chat request
 * the backend may ask /props what the server can do, and several tests count these probes. Pauses
 * go through a callback handed to create_backend, so tests can record them instead of waiting.
 */
#include "core/model/vision_backend.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/model/server_probe.h"
#include "core/naming/profiles.h"
#include "support/model_server.h"

namespace quillet::model {
namespace {

using nlohmann::json;
using test_support::ModelServer;
using test_support::ReplyRule;

// Googletest builds a new fixture for each test, so request counts, reply rules and recorded
// sleeps start fresh. The backends hold a callback that captures this, so they must not outlive
// the fixture. The lock is there because one test calls describe from four threads.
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
  // Compared as raw text and not as parsed JSON, so key order, spacing and the 0.0 form of the
  // temperature all count. The payload data goes into the data URL unchanged.
  EXPECT_EQ(chats[0].body,
            R"({"model":"qwen3-vl","messages":[{"role":"system","content":"SYS"},{"role":"user",)"
            R"("content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}},)"
            R"({"type":"text","text":"Look."}]}],"temperature":0.0,)"
            R"("chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none"})");
  EXPECT_EQ(chats[0].headers["Authorization"], "Bearer key-123");
  EXPECT_EQ(server_.count("/props"), 1) << "the server is asked once what it can do";
  // The same backend is used again on purpose: the second call must reuse the answer to the first
  // probe.
  b->describe({"image", "QUJD"}, "SYS", "Look.", {});
  EXPECT_EQ(server_.count("/props"), 1) << "and only once";
}

// The message list is the system prompt, the two priming messages and the user message, which
// makes four. The priming has to stand between the other two, in its own order.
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
  ASSERT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], doc.priming_messages()[0]);
  EXPECT_EQ(body["messages"][2], doc.priming_messages()[1]);
  // Prompt and file text are joined into a single text part, with the label between them.
  EXPECT_EQ(
      body["messages"][3]["content"],
      json::array({{{"type", "text"}, {"text", "Classify this file.\n\nFile content:\nabc"}}}));
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["grammar"], doc.gbnf_grammar());
  EXPECT_EQ(server_.count("/props"), 1);

  // An empty user prompt still carries the label.
  b->describe({"text", "x"}, "S", "", {});
  // Index 1 is the second request of this test. Options left at their defaults drop their keys
  // from the body altogether; they are not sent as null.
  json second = server_.requests("/v1/chat/completions").at(1).json();
  EXPECT_EQ(second["messages"][1]["content"][0]["text"], "\n\nFile content:\nx");
  EXPECT_FALSE(second.contains("max_tokens"));
  EXPECT_FALSE(second.contains("grammar"));
}

// A failed probe is remembered like a successful one: three calls lead to one /props request, and
// the grammar is left out of each body.
TEST_F(VisionBackendTest, GrammarDroppedWithoutPropsAndProbedOnce) {
  server_.set_props(false);
  config::Settings s = settings();
  s.base_url = server_.base_url() + "/"; // the probe goes to the root all the same
  auto b = backend(s);
  DescribeOptions options;
  options.grammar = "root ::= \"x\"";
  for (int i = 0; i < 3; ++i) {
    b->describe({"text", "abc"}, "S", "U", options);
  }
  EXPECT_EQ(server_.count("/props"), 1);
  for (const auto& r : server_.requests("/v1/chat/completions")) {
    EXPECT_FALSE(r.json().contains("grammar"));
  }
}

TEST_F(VisionBackendTest, RetriesWithBackoffThenFails) {
  server_.add_rule({.reply = "boom", .status = 500});
  auto b = backend(settings());
  try {
    b->describe({"text", "abc"}, "S", "U");
    FAIL() << "expected BackendError";
  } catch (const BackendError& e) {
    std::string msg = e.what();
    // rfind with position 0 tests for a prefix; the text after the dash is left open.
    EXPECT_EQ(msg.rfind("model request failed after retries: Error code: 500 - ", 0), 0u) << msg;
  }
  EXPECT_EQ(server_.count("/v1/chat/completions"), 3);
  EXPECT_EQ(sleeps_, (std::vector<double>{1.5, 3.0}));
}

TEST_F(VisionBackendTest, EmptyRepliesAreRetried) {
  // The rule serves one request, after which the server gives its usual "ok". The reply is not
  // zero bytes long: white space alone counts as empty too.
  server_.add_rule({.reply = " \n ", .times = 1});
  auto b = backend(settings());
  EXPECT_EQ(b->describe({"text", "abc"}, "S", "U"), "ok");
  EXPECT_EQ(server_.count("/v1/chat/completions"), 2);

  // Without a times limit this rule also answers the single retry, so the call ends in an error.
  server_.add_rule({.reply = "   "});
  config::Settings s = settings();
  s.max_retries = 1;
  try {
    backend(s)->describe({"text", "abc"}, "S", "U");
    FAIL();
  } catch (const BackendError& e) {
    EXPECT_STREQ(e.what(), "model request failed after retries: model returned an empty reply");
  }
}

// With max_retries at 0 the first failure is final, and its message must name the kind of failure.
// Status 200 with no delay means that no rule is added.
TEST_F(VisionBackendTest, FailureWordingByKind) {
  struct Case {
    const char* name;
    int status;
    double delay;
    bool closed_port;
    std::string word;
  };
  // The words are in lower case because the message is lowered before the search. In the last case
  // the 0.8 s delay exceeds the 0.3 s request time-out set below.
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
    if (c.status != 200 || c.delay > 0) {
      server.add_rule({.reply = "nope", .status = c.status, .delay_seconds = c.delay});
    }
    config::Settings s = settings();
    s.base_url = c.closed_port ? test_support::unused_base_url() : server.base_url();
    s.max_retries = 0;
    s.request_timeout = 0.3;
    try {
      backend(s)->describe({"text", "abc"}, "S", "U");
      FAIL();
    } catch (const BackendError& e) {
      std::string lower = e.what();
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_NE(lower.find(c.word), std::string::npos) << e.what();
    }
  }
}

// The health check asks /v1/models and sends the key with it. When nothing listens, the message
// gives the base URL as configured, followed by a hint on a line of its own.
TEST_F(VisionBackendTest, HealthCheck) {
  auto b = backend(settings());
  EXPECT_NO_THROW(b->health_check());
  EXPECT_EQ(server_.requests("/v1/models").at(0).headers["Authorization"], "Bearer key-123");

  config::Settings s = settings();
  s.base_url = test_support::unused_base_url();
  try {
    backend(s)->health_check();
    FAIL();
  } catch (const BackendError& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Cannot reach model server at " + s.base_url + ": Connection error", 0), 0u)
        << msg;
    EXPECT_NE(msg.find("\nIs llama-server / Ollama running?"), std::string::npos);
  }
}

// One backend is shared by all four threads. Each thread writes to its own element of replies,
// which is not resized while they run, so the vector needs no lock. A reply that starts with
// another thread's topic would show that requests had been mixed up.
TEST_F(VisionBackendTest, ConcurrentDescribeFromFourThreads) {
  auto b = backend(settings());
  const auto& generic = *naming::find_profile(naming::builtin_profiles(), "generic");
  std::vector<std::string> replies(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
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
    EXPECT_EQ(replies[i].rfind("topic" + std::to_string(i) + " words", 0), 0u) << replies[i];
  }
  // Four threads with five calls each make 20 requests; a retry or a lost call would change the
  // number.
  EXPECT_EQ(server_.count("/v1/chat/completions"), 20);
}

// A bad backend name fails at creation, before any request, and with std::invalid_argument instead
// of BackendError.
TEST(CreateBackend, UnknownKindIsRejected) {
  config::Settings s;
  s.backend = "mystery";
  try {
    create_backend(s);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown backend: mystery");
  }
}

// What llama-server really answers while it loads, with --api-key, without
// --mmproj and for a model that ignores the format: each failure names its
// own cause at once, and none is retried where a retry cannot help.
TEST(RealServerReplies, EachFailureNamesItsCause) {
  // An empty key means that the default key of the settings is kept. The chats field tells whether
  // the failure was found before the payload was sent (0) or from the answer to it (1).
  struct Case {
    const char* name;
    test_support::ModelServerOptions server;
    std::string key;
    extract::Payload payload;
    bool grammar;
    Failure failure;
    const char* words;
    int chats; // requests that reached /v1/chat/completions
  };
  const std::string grammar = "root ::= \"x\"";
  test_support::ModelServerOptions keyed;
  keyed.api_key = "K";
  test_support::ModelServerOptions blind;
  blind.vision = false;
  // Copied from blind, so it lacks vision as well; with /props off, the backend can learn this
  // from the chat reply alone.
  test_support::ModelServerOptions blind_without_props = blind;
  blind_without_props.props = false;
  test_support::ModelServerOptions runaway;
  runaway.props = false; // no grammar support: the model writes on and on
  runaway.runaway_without_grammar = true;
  // Thirty seconds is far beyond the wait allowed below, so this server is still loading when the
  // backend gives up.
  test_support::ModelServerOptions loading;
  loading.load_seconds = 30;
  const Case cases[] = {
      {"wrong key, probed",
       keyed,
       "wrong",
       {"text", "abc"},
       true,
       Failure::KeyRefused,
       KEY_REFUSED_TEXT,
       0},
      {"wrong key, no grammar: refused before the file is sent",
       keyed,
       "wrong",
       {"text", "abc"},
       false,
       Failure::KeyRefused,
       KEY_REFUSED_TEXT,
       0},
      {"no vision, known from /props",
       blind,
       "",
       {"image", "QUJD"},
       true,
       Failure::NoVision,
       NO_VISION_TEXT,
       0},
      {"no vision, learnt from the 500",
       blind_without_props,
       "",
       {"image", "QUJD"},
       false,
       Failure::NoVision,
       NO_VISION_TEXT,
       1},
      {"runaway reply cut at max_tokens",
       runaway,
       "",
       {"text", "abc"},
       true,
       Failure::ReplyCut,
       REPLY_CUT_TEXT,
       1},
      {"still loading at the deadline",
       loading,
       "",
       {"text", "abc"},
       false,
       Failure::Loading,
       LOADING_TEXT,
       0},
  };
  // Server and backend are made anew for each case, so what one backend has learnt by probing
  // cannot affect the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ModelServer server(c.server);
    server.start();
    config::Settings s;
    s.base_url = server.base_url();
    s.api_key = c.key.empty() ? s.api_key : c.key;
    s.request_timeout = 5;
    std::vector<double> sleeps;
    std::mutex sleeps_lock;
    // The callback notes the pause that was asked for but sleeps just 20 ms, which keeps the cases
    // short. The lock and the vector are declared before the backend, so they outlive the callback
    // that refers to them.
    auto backend = create_backend(
        s,
        [&](double seconds) {
          std::lock_guard lock(sleeps_lock);
          sleeps.push_back(seconds);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        LoadWait{0.3, 0.05});
    DescribeOptions options;
    // A small limit that the runaway server's reply runs into; the other cases fail for their own
    // reasons first.
    options.max_tokens = 40;
    if (c.grammar) {
      options.grammar = grammar;
    }
    try {
      backend->describe(c.payload, "S", "U", options);
      FAIL() << "expected a BackendError";
    } catch (const BackendError& e) {
      EXPECT_EQ(e.failure(), c.failure);
      EXPECT_STREQ(e.what(), c.words);
    }
    EXPECT_EQ(server.count("/v1/chat/completions"), c.chats);
    for (double slept : sleeps) {
      // The value is passed through without arithmetic, so an exact comparison of doubles holds. A
      // retry would show up as a longer pause, such as the 1.5 s seen in
      // RetriesWithBackoffThenFails.
      EXPECT_EQ(slept, 0.05) << "only the load wait's polls, never a retry's pause";
    }
  }
}

// Lack of vision must stop images only: the text payload goes through, and the grammar and token
// limit arrive in both requests.
TEST(RealServerReplies, RightKeyCarriesTheGrammarAndTextGoesOnWithoutVision) {
  test_support::ModelServerOptions options;
  options.api_key = "K";
  options.vision = false;
  test_support::ModelServer server(options);
  server.start();
  config::Settings s;
  s.base_url = server.base_url();
  s.api_key = "K";
  auto backend = create_backend(s);
  DescribeOptions with_grammar;
  with_grammar.grammar = "root ::= [a-z ]+";
  with_grammar.max_tokens = 96;
  EXPECT_EQ(backend->describe({"text", "abc"}, "S", "U", with_grammar), "ok");
  EXPECT_EQ(backend->describe({"text", "abc"}, "S", "U", with_grammar), "ok");
  // ASSERT and not EXPECT, because the next line indexes the first recorded request.
  ASSERT_EQ(server.count("/props"), 1);
  EXPECT_EQ(server.requests("/props")[0].headers["Authorization"], "Bearer K");
  for (const auto& r : server.requests("/v1/chat/completions")) {
    EXPECT_EQ(r.json()["grammar"], with_grammar.grammar);
    EXPECT_EQ(r.json()["max_tokens"], 96);
  }
  EXPECT_NO_THROW(backend->health_check());
  EXPECT_EQ(probe_state(server.base_url(), "K"), ServerState::Ready);
  EXPECT_EQ(probe_state(server.base_url(), "nope"), ServerState::KeyRefused);
}

TEST(RealServerReplies, ALoadingServerIsWaitedForAndTheFileSentAgain) {
  test_support::ModelServerOptions options;
  options.load_seconds = 1.0;
  test_support::ModelServer server(options);
  server.start();
  config::Settings s;
  s.base_url = server.base_url();
  s.max_retries = 0; // the wait for the load is no retry
  // Must run within the first second, while the server is still loading.
  EXPECT_EQ(probe_state(server.base_url(), ""), ServerState::Loading);
  // The 20 s limit leaves ample room for the 1 s load. With max_retries at 0, success shows that
  // waiting for the load does not use up a retry.
  auto backend = create_backend(s, {}, LoadWait{20, 0.1});
  DescribeOptions grammar;
  grammar.grammar = "root ::= [a-z ]+";
  EXPECT_NE(backend->describe({"text", "abc"}, "S", "U", grammar), "");
  // A lower bound, since the exact number of polls depends on timing.
  EXPECT_GE(server.count("/health"), 2) << "waited on /health";
  const auto chats = server.requests("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u) << "the probe waited, so the file went once";
  EXPECT_TRUE(chats[0].json().contains("grammar"));
}

// The client has to give up at 0.5 s although the server holds its reply for 3 s. The 2 s bound
// lies below that delay, so it fails if the client waits for the reply. One recorded request, with
// two retries allowed, shows that a time-out is not retried.
TEST(RealServerReplies, TheTimeOutBoundsTheWholeExchange) {
  test_support::ModelServer server;
  server.add_rule({.reply = "slow | reply", .delay_seconds = 3});
  server.start();
  config::Settings s;
  s.base_url = server.base_url();
  s.request_timeout = 0.5;
  s.max_retries = 2;
  const auto started = std::chrono::steady_clock::now();
  try {
    create_backend(s)->describe({"text", "abc"}, "S", "U");
    FAIL();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.failure(), Failure::TimedOut) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(server.count("/v1/chat/completions"), 1);

  // A reply far larger than any real one is refused, not read to the end.
  test_support::ModelServer big;
  // 2u << 20 is 2,097,152 bytes. The time-out is raised to 10 s below so that the size ends the
  // exchange and not the clock. The two retries are still allowed, yet the count stays at one.
  big.add_rule({.reply = std::string(2u << 20, 'a')});
  big.start();
  s.base_url = big.base_url();
  s.request_timeout = 10;
  try {
    create_backend(s)->describe({"text", "abc"}, "S", "U");
    FAIL();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.failure(), Failure::TooLarge);
  }
  EXPECT_EQ(big.count("/v1/chat/completions"), 1);
}

} // namespace
} // namespace quillet::model
