// quillet-cli doctor: the connection check of the model server a run would
// use, step by step.

#include "app/commands.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli_commands.h"
#include "app/terminal.h"
#include "core/config/settings.h"
#include "core/engine/connection_check.h"
#include "shell/bridges/model_setup.h"

namespace quillet::app {

namespace {

void doctor_usage(std::ostream& out) {
  out << "usage: quillet-cli doctor [--json]\n"
         "\n"
         "Tests the connection to the model server a run would use (the one in Settings,\n"
         "else the fallback): that it answers, whether it takes the grammar and images,\n"
         "and one naming request on a small generated picture. Prints each step with its\n"
         "time, and what is wrong in words of its own.\n"
         "Exit status: 0 ready, 1 not ready, 2 for bad usage.\n";
}

} // namespace

int doctor_command(const std::vector<std::string>& args, bool) {
  bool json = false;
  try {
    const Args a(args, {}, {"--json", "--help", "-h"});
    if (a.has("--help") || a.has("-h")) {
      doctor_usage(std::cout);
      return EXIT_OK;
    }
    if (!a.positional().empty()) {
      throw UsageError("unexpected " + a.positional()[0]);
    }
    json = a.has("--json");
  } catch (const UsageError& e) {
    std::cerr << "quillet-cli doctor: " << e.what() << "\n\n";
    doctor_usage(std::cerr);
    return EXIT_USAGE;
  }
  const config::Settings live = config::Settings::load();
  const engine::ConnectionCheck check = shell::check_run_connection(live);
  // Said also when the run would use the fallback: every look at the
  // address in Settings carries the key.
  const std::string warning = shell::key_in_clear_warning(live);
  if (json) {
    std::cout << shell::connection_check_json(check).dump(2) << "\n";
  } else {
    // The details carry the server's own words: printed, never obeyed.
    std::cout << "Model server " << printable(check.base_url) << ", model "
              << printable(check.model) << "\n";
    for (const auto& step : check.steps) {
      std::string name = step.name;
      name.resize(std::max<std::size_t>(name.size(), 20), ' ');
      std::cout << "  " << (step.ok ? "\u2713 " : "\u2717 ") << name << " "
                << std::lround(step.millis) << " ms  " << printable(step.detail) << "\n";
    }
    if (!warning.empty()) {
      std::cout << "  ! " << warning << "\n";
    }
    std::cout << (check.ready() ? "Ready." : "Not ready.") << "\n";
  }
  return check.ready() ? EXIT_OK : EXIT_FAILED;
}

} // namespace quillet::app
