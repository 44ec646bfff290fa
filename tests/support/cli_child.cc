/*
 * Puts QUILLET_CLI in front of the caller's arguments and starts the process with the chosen
 * output stream.
 */
#include "support/cli_child.h"

namespace quillet::test_support {

std::unique_ptr<util::Process> spawn_cli(const std::vector<std::string>& args, util::Stream out) {
  std::vector<std::string> all = {QUILLET_CLI};
  all.insert(all.end(), args.begin(), args.end());
  util::ProcessOptions options;
  options.out = out;
  return std::make_unique<util::Process>(all, options);
}

} // namespace quillet::test_support
