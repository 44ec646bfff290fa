/*
 * Tests a thread wrapper that joins its thread when it is destroyed or given another, logs an
 * exception that escapes the body, and passes its name to the system. The inner scopes matter:
 * leaving one joins the thread, so the checks after it read finished results.
 */
#include "core/util/owned_thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quillet::util {
namespace {

using namespace std::chrono_literals;

TEST(OwnedThread, AnEscapingExceptionIsLoggedAndEndsOnlyTheThread) {
  quillet::testing::LogCapture log("threads");
  {
    OwnedThread thread("failing-job", [] { throw std::runtime_error("disk vanished"); });
  }
  EXPECT_TRUE(log.contains("thread failing-job ended by an exception: disk vanished"));
}

TEST(OwnedThread, JoinsOnDestructionAndBeforeTakingAnother) {
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_done{false};
  std::atomic<bool> let_second_end{false};
  {
    OwnedThread thread("slow", [&] {
      std::this_thread::sleep_for(50ms);
      first_done = true;
    });
    EXPECT_TRUE(thread.joinable());
    // A move-only body, as std::function could not hold.
    thread = OwnedThread("waiting", [&, owned = std::make_unique<int>(7)] {
      while (!let_second_end) {
        std::this_thread::sleep_for(1ms);
      }
      second_done = *owned == 7;
    });
    EXPECT_TRUE(first_done);
    EXPECT_EQ(thread.name(), "waiting");
    EXPECT_FALSE(second_done);
    // Must be set before the scope ends, or the joining destructor would wait forever.
    let_second_end = true;
  }
  EXPECT_TRUE(second_done);

  std::atomic<bool> joined_done{false};
  OwnedThread joined("slow", [&] {
    std::this_thread::sleep_for(50ms);
    joined_done = true;
  });
  joined.join();
  EXPECT_TRUE(joined_done);
  EXPECT_FALSE(joined.joinable());
  joined.join(); // a second join does nothing
}

TEST(OwnedThread, CarriesItsNameCutToWhatTheSystemShows) {
  char seen[32] = {};
  {
    OwnedThread thread("a-very-long-thread-name",
                       [&] { pthread_getname_np(pthread_self(), seen, sizeof seen); });
  }
  // Linux allows 16 bytes for a thread name including the closing null, so 15 characters remain.
  EXPECT_STREQ(seen, "a-very-long-thr");
}

} // namespace
} // namespace quillet::util
