// quillet-cli ops: the names of the page operations a session answers.

#include "app/commands.h"

#include <iostream>
#include <string>
#include <vector>

#include "app/cli_commands.h"
#include "app/command_host.h"
#include "shell/app_session.h"
#include "shell/bridges/app_api.h"

namespace quillet::app {

int ops_command(const std::vector<std::string>& args, bool assume_yes) {
  if (!args.empty()) {
    // Any argument ends the command here, before a session is built. Only the first one is looked
    // at: help goes to standard output with status 0, anything else to standard error with status
    // 2.
    const bool help = args[0] == "--help" || args[0] == "-h";
    (help ? std::cout : std::cerr)
        << "usage: quillet-cli ops\n\n"
           "Lists the page operations that quillet-cli call OP and session can run.\n";
    return help ? EXIT_OK : EXIT_USAGE;
  }
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  // The names come from the session's own table of operations, which is why a listing needs a
  // session.
  for (const auto& name : session.api().names()) {
    std::cout << name << "\n";
  }
  session.teardown();
  return EXIT_OK;
}

} // namespace quillet::app
