// Feeds arbitrary bytes to the JSON readers of the settings file and of a
// user profile, and to the bounded parser every other JSON reader (session
// lines, the inbox, model replies) goes through. Each must turn any content
// into settings, a skipped profile or a refusal, never a crash.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/config/settings.h"
#include "core/naming/profiles.h"
#include "core/util/json_text.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir =
      fs::temp_directory_path() / ("quillet-fuzz-config-" + std::to_string(::getpid()));
  fs::create_directories(dir / "profiles");
  auto write = [&](const fs::path& path) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
  };
  const fs::path config = dir / "config.json";
  write(config);
  try {
    quillet::config::Settings::load(config);
  } catch (const std::exception&) {
  }
  write(dir / "profiles" / "user.json");
  try {
    quillet::naming::load_user_profiles(dir / "profiles");
  } catch (const std::exception&) {
  }
  try {
    const auto parsed =
        quillet::util::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)parsed.dump();
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove(config, ec);
  fs::remove(dir / "config.json.bad", ec);
  return 0;
}
