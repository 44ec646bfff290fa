// The call dispatcher: every call answered once under its id, failures as
// error replies, a stop that reaches the calls in flight, calls that overlap.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/cancel.h"
#include "shell/app_session.h"
#include "shell/call_dispatcher.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

using namespace std::chrono_literals;

// The replies a dispatcher delivered, in the order they came.
class Replies {
public:
  // The returned function keeps a plain pointer to this object, so the object must live until the
  // last reply has come. Replies may arrive on several threads at once, hence the lock.
  CallDispatcher::ReplyFn collect() {
    return [this](CallReply reply) {
      {
        std::lock_guard lock(lock_);
        replies_.push_back(std::move(reply));
      }
      changed_.notify_all();
    };
  }
  // Waits up to 10 s for `n` replies; returns those that came.
  std::vector<CallReply> wait_for(std::size_t n) {
    std::unique_lock lock(lock_);
    // The condition is tested under the lock, so a reply that came before the wait is counted too.
    // After a timeout the list is shorter than `n`, which is why callers assert its size before
    // indexing.
    changed_.wait_for(lock, 10s, [&] { return replies_.size() >= n; });
    return replies_;
  }

private:
  std::mutex lock_; // guards replies_
  std::condition_variable changed_;
  std::vector<CallReply> replies_;
};

class CallDispatcherTest : public test_support::HomeTest {
protected:
  CallDispatcher::Handler session_calls() {
    return [this](const std::string& op, const nlohmann::json& args) {
      return session_.call(op, args);
    };
  }
  // Sets the worker count and leaves the other options at their defaults.
  static CallDispatcher::Options workers(int n) {
    CallDispatcher::Options options;
    options.workers = n;
    return options;
  }
  // Declared before session_, which is built on it and so must be destroyed first.
  test_support::RecordingHost host_;
  AppSession session_{host_};
};

TEST_F(CallDispatcherTest, EachCallIsAnsweredOnceUnderItsIdInOrder) {
  // Outside the block below, so that it outlives the dispatcher that delivers into it.
  Replies replies;
  const std::vector<std::string> formats = {"kebab", "snake", "camel", "spaces", "pascal_snake"};
  {
    // One worker: the calls run, and are answered, in the order they came.
    CallDispatcher dispatcher(session_calls(), workers(1));
    for (std::size_t i = 0; i < formats.size(); ++i) {
      dispatcher.submit({static_cast<int>(i), "rename_example", {"generic", formats[i]}},
                        replies.collect());
    }
    // Calls may still be queued at this point; all five must be answered all the same.
    dispatcher.drain();
  }
  const auto got = replies.wait_for(formats.size());
  ASSERT_EQ(got.size(), formats.size());
  for (std::size_t i = 0; i < formats.size(); ++i) {
    SCOPED_TRACE(formats[i]);
    // Asserted because the next line dereferences the optional.
    ASSERT_TRUE(got[i].id);
    EXPECT_EQ(*got[i].id, static_cast<int>(i));
    EXPECT_FALSE(got[i].error);
    // The same operation called directly supplies the expected value, so the test checks the
    // delivery and not the wording of the examples.
    EXPECT_EQ(got[i].result, session_.call("rename_example", {"generic", formats[i]}));
  }
}

TEST_F(CallDispatcherTest, FailuresBecomeErrorReplies) {
  struct Case {
    const char* name;
    std::string text;
    // Any JSON value can be an id, as the "x" case shows. It is nullopt where the text could not
    // be parsed, so no id could be read from it.
    std::optional<nlohmann::json> id;
    std::string error;
  };
  // Far beyond the limit of 64 levels and never closed. The id stands before the nesting in the
  // text, yet the reply is expected without one.
  const std::string deep(200000, '[');
  const std::vector<Case> cases = {
      {"an unknown operation", R"({"op": "no_such_op", "id": 1})", 1,
       "unknown operation: no_such_op"},
      {"an operation that throws",
       R"({"op": "rename_example", "args": ["auto", "Camel"], "id": 2})", 2,
       "The name format must be \u201ckebab\u201d, \u201csnake\u201d, \u201cpascal_snake\u201d, "
       "\u201cspaces\u201d or \u201ccamel\u201d."},
      {"no operation", R"({"args": [], "id": "x"})", "x", CallDispatcher::NOT_A_CALL},
      {"an operation that is no name", R"({"op": 5, "id": 3})", 3, CallDispatcher::NOT_A_CALL},
      {"not JSON", "rename_example(1)", std::nullopt, CallDispatcher::NOT_A_CALL},
      {"nested too deep", R"({"op": "rename_example", "id": 4, "args": )" + deep, std::nullopt,
       "JSON nested deeper than 64 levels"},
  };
  // One dispatcher serves all the cases, so each failure must leave it able to answer the next
  // call.
  CallDispatcher dispatcher(session_calls(), workers(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replies replies;
    dispatcher.submit_text(c.text, replies.collect());
    const auto got = replies.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, c.id);
    // The placeholder makes a missing error show up as a readable mismatch.
    EXPECT_EQ(got[0].error.value_or("(none)"), c.error);
    EXPECT_TRUE(got[0].result.is_null());
  }
  // A handler that throws something that is no exception still answers.
  CallDispatcher odd([](const std::string&, const nlohmann::json&) -> Json { throw 42; },
                     workers(1));
  Replies replies;
  odd.submit({7, "x", {}}, replies.collect());
  const auto got = replies.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 7);
  // Only the presence of an error is required here; its text is left open.
  EXPECT_TRUE(got[0].error);
}

// An operation that runs until its call is told to stop.
Json wait_for_cancel(std::atomic<int>& running) {
  // Raised before the wait, so the test can tell that the call is in flight.
  ++running;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The 10 s limit turns a stop that never arrives into the answer "never stopped" instead of a
  // hung test.
  while (!util::cancel_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return util::cancel_requested() ? "stopped" : "never stopped";
}

TEST_F(CallDispatcherTest, StoppingReachesTheRunningCallAndRefusesTheRest) {
  enum class Way { Stop, ShouldStop };
  for (const Way way : {Way::Stop, Way::ShouldStop}) {
    SCOPED_TRACE(way == Way::Stop ? "stop()" : "should_stop");
    // This counter and the flag below are used by reference inside the dispatcher's functions, so
    // they are declared before it and outlive it.
    std::atomic<int> running{0};
    std::atomic<bool> closing{false};
    CallDispatcher::Options options = workers(1);
    options.should_stop = [&closing] { return closing.load(); };
    CallDispatcher dispatcher(
        [&running](const std::string& op, const nlohmann::json&) -> Json {
          // Only "wait" blocks. Had the queued or the late call been run, its reply would carry
          // "ran" in place of the error expected below.
          return op == "wait" ? wait_for_cancel(running) : Json("ran");
        },
        options);
    Replies replies;
    dispatcher.submit({1, "wait", {}}, replies.collect());
    dispatcher.submit({2, "queued", {}}, replies.collect()); // behind the waiting call
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Stopping before the worker has picked up the first call could refuse that one as well, and
    // the test would no longer show that a running call is reached.
    while (running == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(running, 1);
    if (way == Way::Stop) {
      dispatcher.stop();
    } else {
      // Nothing calls the dispatcher here: it has to notice the flag through should_stop, for the
      // running call as well as the queued one.
      closing = true;
    }
    // Submitted after the stop, and still owed a reply.
    dispatcher.submit({3, "late", {}}, replies.collect());
    auto got = replies.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    std::map<int, CallReply> by_id;
    for (auto& r : got) {
      // Sorted by id because the order of arrival is not fixed: a refusal may come before the
      // running call's answer.
      by_id[r.id->get<int>()] = r;
    }
    EXPECT_EQ(by_id[1].result, "stopped");
    EXPECT_EQ(by_id[2].error, CallDispatcher::CLOSING);
    EXPECT_EQ(by_id[3].error, CallDispatcher::CLOSING);
  }
}

TEST_F(CallDispatcherTest, ManyCallsRunAtOnce) {
  constexpr int WORKERS = 16;
  constexpr int SUBMITTERS = 4;
  constexpr int PER_SUBMITTER = 50;
  // The first WORKERS calls meet: each waits until all of them run, which
  // they can only when the dispatcher runs them side by side.
  std::mutex meet_lock;
  std::condition_variable met;
  int arrived = 0;
  CallDispatcher dispatcher(
      [&](const std::string& op, const nlohmann::json& args) -> Json {
        if (op == "meet") {
          std::unique_lock lock(meet_lock);
          // Changed and read only under meet_lock. Waiting releases that lock, so the other calls
          // can get in; the sixteenth makes the condition true for all of them, and it stays true
          // because the count only grows.
          ++arrived;
          met.notify_all();
          if (!met.wait_for(lock, 10s, [&] { return arrived >= WORKERS; })) {
            // With fewer than 16 calls side by side, the wait runs out and this becomes an error
            // reply, which the check on each reply below reports.
            throw std::runtime_error("the calls did not run at once");
          }
          return args;
        }
        return session_.call(op, args);
      },
      workers(WORKERS));
  Replies replies;
  for (int i = 0; i < WORKERS; ++i) {
    // Text ids, so they cannot collide with the numbers the submitters use.
    dispatcher.submit({"meet " + std::to_string(i), "meet", {i}}, replies.collect());
  }
  std::vector<std::thread> submitters;
  for (int s = 0; s < SUBMITTERS; ++s) {
    // `s` is copied because the loop goes on changing it while the thread runs.
    submitters.emplace_back([&, s] {
      for (int i = 0; i < PER_SUBMITTER; ++i) {
        // Gives each submitter its own range of ids: the first uses 0 to 49, the last 150 to 199.
        dispatcher.submit({s * PER_SUBMITTER + i, "rename_example", {"generic", "kebab"}},
                          replies.collect());
      }
    });
  }
  for (auto& t : submitters) {
    t.join();
  }
  // 16 + 4 * 50 = 216 replies.
  const std::size_t total = WORKERS + SUBMITTERS * PER_SUBMITTER;
  const auto got = replies.wait_for(total);
  ASSERT_EQ(got.size(), total);
  std::map<std::string, int> answered;
  for (const auto& r : got) {
    ASSERT_TRUE(r.id);
    EXPECT_FALSE(r.error) << r.id->dump() << ": " << r.error.value_or("");
    ++answered[r.id->dump()];
    // The numbered calls are the rename examples; the "meet" calls return their arguments instead.
    if (r.id->is_number()) {
      EXPECT_EQ(r.result, "e.g. golden-retriever-running-on-beach");
    }
  }
  // Two replies under one id would share a key and leave fewer than 216 entries.
  EXPECT_EQ(answered.size(), total) << "every call answered once, under its own id";
}

} // namespace
} // namespace quillet::shell
