// The commands of quillet-cli by name, and what every run of one does: log
// only errors unless --debug, and report an exception from a command as its
// failure.

#include "app/cli_commands.h"

#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "app/commands.h"
#include "core/util/log.h"
#include "shell/app_session.h"

namespace quillet::app {

namespace {

// Lifecycle lines (a batch applied, a server probed) and per-file warnings
// are for the window's log; a command reports every file in its own output,
// so it shows only errors unless --debug. Every logger writes through one
// shared sink, so its level is the floor for all of them.
void quiet_logging() {
  for (auto& sink : util::logger("cli")->sinks()) {
    sink->set_level(spdlog::level::err);
  }
}

using Command = int (*)(const std::vector<std::string>&, bool);

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"rename", rename_command}, {"undo", undo_command},     {"history", history_command},
      {"ops", ops_command},       {"search", search_command}, {"doctor", doctor_command},
  };
  return table;
}

} // namespace

void tell_history_notice(const shell::AppSession& session) {
  if (!session.history_notice().empty()) {
    std::cerr << "quillet-cli: " << session.history_notice() << "\n";
  }
}

bool is_command(const std::string& word) {
  return commands().count(word) > 0;
}

int run_command(const std::string& name, const std::vector<std::string>& args, bool assume_yes,
                bool debug) {
  if (!debug) {
    quiet_logging();
  }
  try {
    return commands().at(name)(args, assume_yes);
  } catch (const std::exception& e) {
    std::cerr << "quillet-cli " << name << ": " << e.what() << "\n";
    return EXIT_FAILED;
  }
}

void print_commands_usage(std::ostream& out) {
  out << "usage: quillet-cli rename DIR [--profile NAME|auto] [--format F] [--date MODE]\n"
         "                  [--date-from SOURCE] [--language L] [--instruction TEXT]\n"
         "                  [--recursive] [--to DIR | --organize BASE] [--apply] [--json]\n"
         "       quillet-cli undo [--batch N]...\n"
         "       quillet-cli search DIR QUERY [--json]\n"
         "       quillet-cli history [--limit N] [--json]\n"
         "       quillet-cli doctor [--json]\n"
         "       quillet-cli ops\n";
}

} // namespace quillet::app
