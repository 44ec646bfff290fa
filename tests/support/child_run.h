#pragma once
// Runs a small helper program in a child process under a time limit and,
// outside AddressSanitizer builds, an address-space limit, and reports what
// it printed, how long it took and its own peak memory. The hostile-input
// tests run one file per child, so a runaway decode ends the child, not the
// test run.

#include <string>
#include <vector>

namespace quillet::test_support {

struct ChildRun {
  std::string line;      // the first line the child printed
  double seconds = 0;    // wall time from fork to exit
  long peak_rss_mb = -1; // its "peak_kb N" line in MB; -1 when it printed none
  bool exited = false;   // ended normally with status 0, not by a signal or a limit
};

// The address space a child may use where the limit applies.
inline constexpr long CHILD_ADDRESS_SPACE_MB = 1024;

// Runs `program` with `args`, its standard error discarded; a child still
// running after `alarm_seconds` is ended by SIGALRM.
ChildRun run_child(const std::string& program, const std::vector<std::string>& args,
                   long address_space_mb = CHILD_ADDRESS_SPACE_MB, unsigned alarm_seconds = 60);

// What a shell command printed on its standard output and its exit status
// (-1 when a signal ended it).
struct CommandRun {
  std::string out;
  int status = -1;
};

// Runs `command` through /bin/sh and waits for it to end.
CommandRun run_command(const std::string& command);

} // namespace quillet::test_support
