/*
 * Runs calls on a worker pool and turns each outcome, refusal or exception into a reply. Both
 * submit paths go through queue() and end in run(), submit_text() by way of run_text(), which
 * parses on the worker. stopping() is tested when a task is queued and again when it starts, and
 * the cancel scopes poll it in between.
 */
#include "shell/call_dispatcher.h"

#include "core/util/cancel.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/worker_pool.h"

namespace quillet::shell {

namespace {

auto log() {
  return util::logger("call_dispatcher");
}

// A throwing callback is logged here, so its exception does not escape into the worker.
void deliver(const CallDispatcher::ReplyFn& reply, CallReply answer) {
  try {
    reply(std::move(answer));
  } catch (const std::exception& e) {
    log()->warn("a call's reply could not be delivered: {}", e.what());
  }
}

CallReply refusal(std::optional<nlohmann::json> id, std::string message) {
  CallReply out;
  out.id = std::move(id);
  out.error = std::move(message);
  return out;
}

} // namespace

// pool_ is built from options_, not from the moved-out parameter, so options_ must stay declared
// before pool_.
CallDispatcher::CallDispatcher(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)),
      pool_(std::make_unique<util::WorkerPool>(options_.workers, options_.thread_name)) {}

CallDispatcher::~CallDispatcher() {
  stop();
}

bool CallDispatcher::stopping() const {
  return stopped_.load() || (options_.should_stop && options_.should_stop());
}

bool CallDispatcher::queue(std::function<void()> task) {
  // Held across the test and the submit, so stop() cannot take the pool away between them.
  // should_stop runs under this lock too and must not call back into the dispatcher.
  std::lock_guard lock(pool_lock_);
  if (!pool_ || stopping()) {
    return false;
  }
  pool_->submit(std::move(task));
  return true;
}

void CallDispatcher::submit(Call call, ReplyFn reply) {
  // Shared because the task takes one copy while this function still needs the callback if queue()
  // refuses. The id is copied for the same reason: `call` is moved into the task either way.
  auto shared = std::make_shared<ReplyFn>(std::move(reply));
  std::optional<nlohmann::json> id = call.id;
  if (!queue([this, call = std::move(call), shared]() mutable { run(std::move(call), *shared); })) {
    deliver(*shared, refusal(std::move(id), CLOSING));
  }
}

void CallDispatcher::submit_text(std::string text, ReplyFn reply) {
  auto shared = std::make_shared<ReplyFn>(std::move(reply));
  if (!queue([this, text = std::move(text), shared] { run_text(text, *shared); })) {
    deliver(*shared, refusal(std::nullopt, CLOSING));
  }
}

void CallDispatcher::post(std::function<void()> task) {
  queue([this, task = std::move(task)] {
    if (stopping()) {
      return;
    }
    util::CancelScope scope([this] { return stopping(); });
    task();
  });
}

void CallDispatcher::run_text(const std::string& text, const ReplyFn& reply) {
  nlohmann::json request;
  try {
    // Nesting is bounded before anything walks the call: a call nested
    // 200,000 levels deep must be refused, not end the process.
    request = util::parse_json_text(text, util::JsonLimits{options_.max_call_bytes});
  } catch (const util::JsonLimitError& e) {
    deliver(reply, refusal(std::nullopt, e.what()));
    return;
  } catch (const std::exception&) {
    // Not JSON: refused below like anything else that is not a call.
  }
  Call call;
  if (request.is_object() && request.contains("id")) {
    // Read before the call is validated, so {"id": 7} without an "op" is still refused under id 7.
    call.id = request["id"];
  }
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    deliver(reply, refusal(std::move(call.id), NOT_A_CALL));
    return;
  }
  call.op = request["op"].get<std::string>();
  call.args = request.value("args", nlohmann::json::array());
  run(std::move(call), reply);
}

void CallDispatcher::run(Call call, const ReplyFn& reply) {
  CallReply out;
  out.id = std::move(call.id);
  if (stopping()) {
    out.error = CLOSING;
    deliver(reply, std::move(out));
    return;
  }
  {
    // A call in flight (a model reply, a dialog) gives up once the
    // dispatcher stops.
    util::CancelScope scope([this] { return stopping(); });
    try {
      out.result = handler_(call.op, call.args);
    } catch (const std::exception& e) {
      out.error = e.what();
    } catch (...) {
      out.error = "the call failed";
    }
  }
  // Delivered after the scope has closed, so cancellation of the call does not extend to sending
  // its reply.
  deliver(reply, std::move(out));
}

void CallDispatcher::drain() {
  util::WorkerPool* pool = nullptr;
  {
    std::lock_guard lock(pool_lock_);
    pool = pool_.get();
  }
  if (pool) {
    pool->drain();
  }
}

void CallDispatcher::stop() {
  std::unique_ptr<util::WorkerPool> pool;
  {
    std::lock_guard lock(pool_lock_);
    stopped_ = true;
    // Taken out under the lock but drained outside it: a running task that submits or posts needs
    // the lock and would otherwise deadlock with the drain. A second stop() finds no pool and
    // returns.
    pool = std::move(pool_);
  }
  if (pool) {
    // The queued calls run now only to be answered CLOSING.
    pool->drain();
  }
}

} // namespace quillet::shell
