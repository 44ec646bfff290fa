#pragma once
// The self-test: opens the real window, visits every page through the page
// contract, prints a report and closes the window. Never renames anything.

#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {
class Window;
}

namespace quillet::app {

// One row per check, in the order added.
class Check {
public:
  void add(bool ok, const std::string& name, const std::string& detail);
  // Prints the report to standard output; 1 if any row failed, else 0.
  int report() const;

private:
  struct Row {
    bool ok;
    std::string name;
    std::string detail;
  };
  std::vector<Row> rows_;
};

// Runs the steps against the window (on its own thread, with the event loop
// running); returns the report's status, or nullopt when it ended early.
std::optional<int> run_selftest(platform::Window& window, const std::string& folder);

} // namespace quillet::app
