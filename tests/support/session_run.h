#pragma once
// A session a test hosts, and runs of the Rename page through it as the page
// starts them.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "shell/app_session.h"
#include "support/recording_host.h"

namespace quillet::test_support {

// A session hosted by `host` over a store holding `settings` (config.json is
// not read), with the model server runtime's `timing`.
std::unique_ptr<shell::AppSession> open_session(shell::Host& host, const config::Settings& settings,
                                                shell::RuntimeTiming timing = {});

// What one run of the Rename page pushed after it was started.
struct RunEvents {
  shell::Json started;            // rename_analyze's own answer
  std::vector<shell::Json> cards; // each card's row, in order
  // "done" or "failed" as pushed; "refused" when the run did not start,
  // "never ended" when the limit passed first.
  std::string end;
  shell::Json payload; // the end's payload; the answer when refused

  // The cards' rows by their old names.
  std::map<std::string, shell::Json> by_old_name() const;
};

// Starts rename_analyze on `folder` with the page's `options` and waits for
// the run's end among the Rename page's pushes `host` records from then on.
// A run still going after `limit` fails the test.
RunEvents analyze(shell::AppSession& session, RecordingHost& host,
                  const std::filesystem::path& folder,
                  const shell::Json& options = shell::Json::object(),
                  std::chrono::seconds limit = std::chrono::seconds(60));

} // namespace quillet::test_support
