#pragma once
// The commands of quillet-cli for people: rename a folder with a dry run
// first, undo, the rename history and the list of page operations. Each runs
// the same page operations as the window through a headless app session.

#include <ostream>
#include <string>
#include <vector>

namespace quillet::shell {
class AppSession;
}

namespace quillet::app {

// Exit statuses shared by the commands.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;        // a file (or the whole operation) failed
inline constexpr int EXIT_USAGE = 2;         // bad arguments, or a folder that is not there
inline constexpr int EXIT_INTERRUPTED = 130; // stopped by Ctrl-C (128 + SIGINT)

// Says on standard error, once, that the session found history.db damaged
// and started a new one (shell::AppSession::history_notice); nothing else.
void tell_history_notice(const shell::AppSession& session);

// True when `word` names one of the commands below.
bool is_command(const std::string& word);

// Runs the command `name` with the arguments after it and returns the exit
// status. Writes results to standard output and messages to standard error
// (log lines below warning only with `debug`). `assume_yes` answers
// confirmations with OK.
int run_command(const std::string& name, const std::vector<std::string>& args, bool assume_yes,
                bool debug);

// The usage lines of the commands for people, the first one starting
// "usage:", for quillet-cli --help.
void print_commands_usage(std::ostream& out);

} // namespace quillet::app
