/*
 * Opens an app session over given settings and drives one Rename run through it to its end.
 * analyze() starts the run by a call on the session and then follows it only through the pushes
 * the host records. The session must therefore be hosted by the same RecordingHost that is passed
 * in, or the wait runs into its limit.
 */
#include "support/session_run.h"

#include <gtest/gtest.h>

namespace quillet::test_support {

using shell::Json;

std::unique_ptr<shell::AppSession> open_session(shell::Host& host, const config::Settings& settings,
                                                shell::RuntimeTiming timing) {
  shell::AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(settings);
  options.runtime_timing = timing;
  return std::make_unique<shell::AppSession>(host, options);
}

std::map<std::string, Json> RunEvents::by_old_name() const {
  std::map<std::string, Json> rows;
  for (const auto& row : cards) {
    // Rows with the same old name overwrite each other and the last one stays, so the map can be
    // smaller than cards.
    rows[row.value("oldName", "")] = row;
  }
  return rows;
}

RunEvents analyze(shell::AppSession& session, RecordingHost& host,
                  const std::filesystem::path& folder, const Json& options,
                  std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Counted before the call, since the run may push its first card before the call returns. Older
  // pushes are skipped.
  std::size_t looked = host.pushes().size();
  RunEvents run;
  run.started = session.call("rename_analyze", Json::array({folder.string(), options}));
  const auto ok = run.started.find("ok");
  if (ok == run.started.end() || *ok != true) {
    run.end = "refused";
    run.payload = run.started;
    return run;
  }
  for (;;) {
    const auto pushes = host.pushes();
    for (std::size_t i = looked; i < pushes.size(); ++i) {
      const auto& push = pushes[i];
      if (push.page != "rename") {
        continue;
      }
      if (push.event == "card") {
        run.cards.push_back(push.payload.value("row", Json()));
      } else if (push.event == "done" || push.event == "failed") {
        run.end = push.event;
        run.payload = push.payload;
        return run;
      }
    }
    looked = pushes.size();
    // Rounded up to whole seconds: with 0.4 s left it waits 1 s, where cutting off would give 0
    // and fail the run early.
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !host.wait_for_push(looked, left)) {
      ADD_FAILURE() << "the run of " << folder << " never ended";
      run.end = "never ended";
      return run;
    }
  }
}

} // namespace quillet::test_support
