#pragma once
// The world a test composes for the page bridges, as the app's session does,
// on the test's temporary home.

#include <filesystem>
#include <memory>

#include "shell/bridges/app_api.h"

namespace quillet::test_support {

// `options` with each required piece it leaves null filled in the way the
// session composes them: the settings store of config.json under `home`, a
// History on its history.db, an EngineBinding over the two and the current
// run choices over the settings. Throws std::logic_error when HOME is not
// `home`, so a bridge never opens the real home's files.
shell::AppApi::Options world_options(const std::filesystem::path& home,
                                     shell::AppApi::Options options = {});

// An AppApi over world_options(home, options).
std::unique_ptr<shell::AppApi> make_app_api(const std::filesystem::path& home,
                                            shell::AppApi::Options options = {});

} // namespace quillet::test_support
