// The connection check behind "Test connection" and quillet-cli doctor: each
// real set-up, and each way a server can be not ready, in its own words.

#include "core/engine/connection_check.h"

#include <gtest/gtest.h>

#include "core/model/vision_backend.h"
#include "support/model_server.h"

namespace quillet::engine {
namespace {

// Starts a model server for each row, points the settings at it, runs check_connection and
// compares the recorded steps with what that server should lead to. The check ends at the step
// that fails, so the step count shows where it stopped: one when nothing answers, the key is
// refused or the model is loading, two without vision, three once a chat was tried.
TEST(ConnectionCheck, EachStepSaysWhatItFound) {
  struct Case {
    const char* name;
    test_support::ModelServerOptions server;
    std::string key;
    bool listening;
    std::size_t steps; // how far the check got
    bool ready;
    std::string detail; // of the last step, at its start
  };
  test_support::ModelServerOptions plain;
  test_support::ModelServerOptions keyed;
  keyed.api_key = "K";
  test_support::ModelServerOptions blind;
  blind.vision = false;
  test_support::ModelServerOptions loading;
  loading.load_seconds = 30;
  test_support::ModelServerOptions chatty;
  chatty.props = false;
  chatty.runaway_without_grammar = true;
  const Case cases[] = {
      {"ready", plain, "", true, 3, true, "\u201c"},
      {"ready with its key", keyed, "K", true, 3, true, "\u201c"},
      {"nothing answers", plain, "", false, 1, false, "Nothing answers at "},
      {"refused key", keyed, "wrong", true, 1, false, model::KEY_REFUSED_TEXT},
      {"still loading", loading, "", true, 1, false, model::LOADING_TEXT},
      {"no vision", blind, "", true, 2, false, model::NO_VISION_TEXT},
      {"reply not understood", chatty, "", true, 3, false, model::REPLY_CUT_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ModelServer server(c.server);
    server.start();
    config::Settings s;
    // The server runs in this row too; the settings just point at an address nobody uses.
    s.base_url = c.listening ? server.base_url() : test_support::unused_base_url();
    if (!c.key.empty()) {
      s.api_key = c.key;
    }
    s.request_timeout = 5;
    const ConnectionCheck check = check_connection(s);
    // Must be an ASSERT: back() below needs at least one step.
    ASSERT_EQ(check.steps.size(), c.steps);
    EXPECT_EQ(check.ready(), c.ready);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(check.steps.back().detail.rfind(c.detail, 0), 0u) << check.steps.back().detail;
    // With a single step the loop body never runs; otherwise all steps before the last must have
    // passed.
    for (std::size_t i = 0; i + 1 < check.steps.size(); ++i) {
      EXPECT_TRUE(check.steps[i].ok) << check.steps[i].name;
    }
    if (c.ready) {
      const auto chats = server.requests("/v1/chat/completions");
      ASSERT_EQ(chats.size(), 1u);
      EXPECT_NE(chats[0].body.find("\"image_url\""), std::string::npos) << "a picture was sent";
      EXPECT_TRUE(chats[0].json().contains("grammar"));
    }
  }
}

} // namespace
} // namespace quillet::engine
