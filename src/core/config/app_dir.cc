#include "config/app_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quillet::config {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) {
    return home;
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    return pw->pw_dir;
  }
  return "/";
}

std::string expand_home(const std::string& path) {
  if (!path.empty() && path[0] == '~') {
    return home_dir().string() + path.substr(1);
  }
  return path;
}

std::filesystem::path app_dir() {
  return home_dir() / ".corvane";
}
std::filesystem::path config_path() {
  return app_dir() / "config.json";
}
std::filesystem::path history_db_path() {
  return app_dir() / "history.db";
}
std::filesystem::path inbox_path() {
  return app_dir() / "inbox.json";
}
std::filesystem::path corrections_path() {
  return app_dir() / "corrections.json";
}
std::filesystem::path heartbeat_path() {
  return app_dir() / "app.alive";
}
std::filesystem::path user_profile_dir() {
  return app_dir() / "profiles";
}
std::filesystem::path models_dir() {
  return app_dir() / "models";
}
std::filesystem::path embeddings_db_path() {
  return app_dir() / "embeddings.db";
}

} // namespace quillet::config
