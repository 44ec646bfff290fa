#pragma once
// CallDispatcher: how page calls are run, whoever carries them (the window's
// script bridge, the lines of `quillet-cli session`). Each call runs on a
// worker of the dispatcher's own under a cancel scope, and is answered
// exactly once through its reply callback: with the operation's result, or
// with the message of whatever it threw.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/host.h"

namespace quillet::util {
class WorkerPool;
}

namespace quillet::shell {

// One page call: the operation's full name ("{page}_{operation}"), its
// arguments, and the id its caller matches the answer by, if any.
struct Call {
  std::optional<nlohmann::json> id;
  std::string op;
  nlohmann::json args = nlohmann::json::array();
};

// The answer to one call: the operation's result, or why the call failed.
struct CallReply {
  std::optional<nlohmann::json> id; // the call's id; absent when it had none or was unreadable
  Json result;                      // what the operation returned (null on failure)
  std::optional<std::string> error; // the failure's message
};

class CallDispatcher {
public:
  // Runs one operation; throws to fail the call (UnknownOperation included).
  using Handler = std::function<Json(const std::string& op, const nlohmann::json& args)>;
  // Takes one call's reply, on the worker that ran the call (or on the
  // submitting thread when the call is refused at once).
  using ReplyFn = std::function<void(CallReply reply)>;

  struct Options {
    // Calls that may run at once: well above the number of dialogs that can
    // be open together, so that a call waiting on a dialog never starves
    // the others.
    int workers = 16;
    std::string thread_name = "bridge-call";
    // Asks every call in flight to give up when it turns true (the window
    // closing); later calls are refused. Empty: only stop() does that.
    std::function<bool()> should_stop;
    // A call's text is at most this long; the largest real one lists a whole
    // folder's rows.
    std::size_t max_call_bytes = 64u << 20;
  };

  // The reply to a call refused because the dispatcher stops.
  static constexpr const char* CLOSING = "Quillet is closing";
  // The reply to a call that is not {"op": NAME, "args": [...]}.
  static constexpr const char* NOT_A_CALL = "a call is {\"op\": NAME, \"args\": [...]}";

  CallDispatcher(Handler handler, Options options);
  // Runs stop().
  ~CallDispatcher();
  CallDispatcher(const CallDispatcher&) = delete;
  CallDispatcher& operator=(const CallDispatcher&) = delete;

  // Queues `call`; `reply` is called exactly once. Thread-safe.
  void submit(Call call, ReplyFn reply);
  // Queues the call written as JSON text ({"op", "args", "id"}), read on the
  // worker within the size and nesting bounds. Text that is too long or too
  // deep is answered with the bound's message and no id; anything else that
  // is not a call with NOT_A_CALL. Thread-safe.
  void submit_text(std::string text, ReplyFn reply);
  // Runs `task` on a worker under the calls' cancel scope (work of the
  // window's own, such as saving the zoom level); dropped once stopping.
  void post(std::function<void()> task);
  // Waits until every call queued so far has been answered. Not on a
  // worker, nor while another thread runs stop().
  void drain();
  // Asks the calls in flight to give up, answers the queued ones with
  // CLOSING, waits for them all and refuses later calls. Harmless to call
  // again. Not on a worker.
  void stop();

private:
  bool stopping() const;
  // Runs the call on the calling worker and delivers its reply.
  void run(Call call, const ReplyFn& reply);
  // Reads a call's text and runs it.
  void run_text(const std::string& text, const ReplyFn& reply);
  // Queues `task`, or returns false once stopping.
  bool queue(std::function<void()> task);

  Handler handler_;
  Options options_;
  std::atomic<bool> stopped_{false};
  std::mutex pool_lock_; // guards pool_ (the pointer, not the pool's own queue)
  std::unique_ptr<util::WorkerPool> pool_;
};

} // namespace quillet::shell
