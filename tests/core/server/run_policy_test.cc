/*
 * Checks the policy a run follows towards its model server: which failures count as the server's
 * own, how many files go into one part, and when a server is restarted. The first two are plain
 * tables. The last starts a fake llama-server through a ServerManager, feeds results to the policy
 * and watches the child's pid, which changes only when the server is started anew.
 */
#include "core/server/run_policy.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/server/server_manager.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::server {
namespace {

using model::Failure;
using test_support::write_text;

// Which failures of a file count towards a wedge restart: the server's own
// errors only.
TEST(RunPolicyCounting, OnlyTheServersOwnErrorsCount) {
  struct Case {
    const char* name;
    Failure kind;
    bool counts;
  };
  const Case cases[] = {
      {"server error", Failure::ServerError, true}, {"other", Failure::Other, false},
      {"refused", Failure::Refused, false},         {"timed out", Failure::TimedOut, false},
      {"loading", Failure::Loading, false},         {"key refused", Failure::KeyRefused, false},
      {"no vision", Failure::NoVision, false},      {"reply cut", Failure::ReplyCut, false},
      {"too large", Failure::TooLarge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counts_towards_wedge(c.kind), c.counts);
  }
}

// A positive setting is the part size even when it exceeds the total, as 200 does for 11 files.
// Zero or less puts the whole run in one part: 0 with 11 files gives 11, and -1 with 5 gives 5.
TEST(RunPolicyParts, PartSizeFollowsRecycleAfterFiles) {
  struct Case {
    std::int64_t recycle_after_files;
    std::size_t total;
    std::size_t part;
  };
  const Case cases[] = {{200, 11, 200}, {4, 11, 4}, {1, 3, 1}, {0, 11, 11}, {-1, 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recycle_after_files);
    config::Settings s;
    s.recycle_after_files = c.recycle_after_files;
    EXPECT_EQ(RunPolicy::part_size(s, c.total), c.part);
  }
}

bool wait_until(const std::function<bool()>& condition, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, for a condition met during the last sleep.
  return condition();
}

class RunPolicyTest : public test_support::HomeTest {
protected:
  // Children inherit the environment, so the variable must not reach servers started by later
  // tests.
  void TearDown() override { ::unsetenv("QUILLET_FAKE_LLAMA"); }
};

// The server Quillet started, under the policy: three results in a row of a
// kind that counts restart it; any other result ends the row.
TEST_F(RunPolicyTest, RestartsAWedgedServerOnly) {
  auto settings = std::make_shared<config::Settings>();
  // Nothing may listen here, or the manager would attach to it and not spawn a child.
  settings->base_url = test_support::unused_base_url();
  settings->llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
  settings->model_gguf = (home() / "model.gguf").string();
  write_text(home() / "model.gguf", "weights");
  ::setenv("QUILLET_FAKE_LLAMA", "{}", 1);
  ManagerTiming timing;
  timing.respawn_delay_s = 0.05;
  timing.poll_interval_s = 0.05;
  timing.term_grace_s = 2.0;
  auto manager =
      std::make_shared<ServerManager>(std::make_shared<config::SettingsStore>(*settings), timing);
  RunPolicy policy(manager);
  ASSERT_EQ(policy.ready_for_run(), Readiness::Spawned);
  const int first = manager->child_pid();

  // Eight kinds, three times each: 24 failures in a row that must leave the child alone.
  for (Failure kind :
       {Failure::Other, Failure::Refused, Failure::TimedOut, Failure::Loading, Failure::KeyRefused,
        Failure::NoVision, Failure::ReplyCut, Failure::TooLarge}) {
    for (int i = 0; i < 3; ++i) {
      policy.note_result(kind);
    }
  }
  // Four server errors in all, but the success between them keeps each row at two.
  policy.note_result(Failure::ServerError);
  policy.note_result(Failure::ServerError);
  policy.note_result(std::nullopt); // a success ends the row
  policy.note_result(Failure::ServerError);
  policy.note_result(Failure::ServerError);
  EXPECT_EQ(manager->child_pid(), first) << "nothing that counts came three times in a row";

  // The third error since the success, which completes the row.
  policy.note_result(Failure::ServerError);
  EXPECT_TRUE(wait_until([&] {
    // The pid is 0 while no child runs, so a changed pid alone does not prove a new server.
    const int pid = manager->child_pid();
    return pid != 0 && pid != first && manager->is_healthy();
  })) << "the wedged server is started again";
  manager->shutdown();
}

} // namespace
} // namespace quillet::server
