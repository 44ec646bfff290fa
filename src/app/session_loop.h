#pragma once
// The line protocol of `quillet-cli session`: one call per input line,
// answered by id while pushes and page hooks come back as they happen. A
// line {"pick_file": PATH} (or null) answers the next file chooser instead.

#include <istream>

#include "app/cli_host.h"
#include "shell/app_session.h"

namespace quillet::app {

// Serves calls read from `in` until it ends, then waits for every answer and
// tears the session down. Calls run concurrently, as in the window. Returns
// the exit status.
int serve_session(shell::AppSession& session, CliHost& host, std::istream& in);

} // namespace quillet::app
