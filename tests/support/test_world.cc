/*
 * Fills the gaps in a test's AppApi options and builds the AppApi, but only once the app folder
 * proves to lie under the test's home.
 */
#include "support/test_world.h"

#include <algorithm>
#include <stdexcept>

#include "core/config/app_dir.h"

namespace quillet::test_support {

namespace fs = std::filesystem;

shell::AppApi::Options world_options(const fs::path& home, shell::AppApi::Options options) {
  const fs::path app = config::app_dir().lexically_normal();
  fs::path own = home.lexically_normal();
  // A trailing slash leaves an empty last component, which would fail the comparison below.
  if (!own.has_filename()) {
    own = own.parent_path(); // "/tmp/x/" is "/tmp/x"
  }
  // Compares whole components, so "/tmp/x" does not pass as a parent of "/tmp/xy".
  if (std::mismatch(own.begin(), own.end(), app.begin(), app.end()).first != own.end()) {
    throw std::logic_error("the app folder " + app.string() + " is not under the test's home " +
                           own.string());
  }
  if (!options.settings) {
    options.settings = config::SettingsStore::load();
  }
  if (!options.history) {
    options.history = std::make_shared<journal::History>();
  }
  // Needs settings and history filled by now, since it shares whichever pointers they hold, the
  // caller's or new ones.
  if (!options.engines) {
    options.engines = std::make_shared<shell::EngineBinding>(options.settings, options.history);
  }
  if (!options.run_options) {
    options.run_options = std::make_shared<shell::CurrentRunOptions>(options.settings);
  }
  return options;
}

std::unique_ptr<shell::AppApi> make_app_api(const fs::path& home, shell::AppApi::Options options) {
  return std::make_unique<shell::AppApi>(world_options(home, std::move(options)));
}

} // namespace quillet::test_support
