#pragma once
// quillet-cli run as an outside program beside the test, for what several
// processes do to the app's files at once.

#include <memory>
#include <string>
#include <vector>

#include "core/util/process.h"

namespace quillet::test_support {

// Starts the quillet-cli under test with `args`, in this process's
// environment, its standard output going to `out`; the caller waits for it.
// Throws what util::Process throws when it cannot start.
std::unique_ptr<util::Process> spawn_cli(const std::vector<std::string>& args,
                                         util::Stream out = util::Stream::Inherit);

} // namespace quillet::test_support
