/*
 * Finds the user's home folder, derives the paths of the application's data from it, and closes
 * that data to other users. The path functions create nothing; ensure_app_dir makes the folder,
 * and secure_app_dir calls it before walking the tree and handing the entries to tighten.
 */
#include "core/config/app_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/fs_ops.h"
#include "core/util/log.h"

namespace quillet::config {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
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
    // Only the "~" is cut, so the slash after it joins the parts: with home "/home/u", "~/a" gives
    // "/home/u/a".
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

std::filesystem::path server_key_path() {
  return app_dir() / "server.key";
}

std::filesystem::path ensure_app_dir() {
  const std::filesystem::path dir = app_dir();
  util::create_private_directories(dir);
  return dir;
}

namespace {

// Drops group and other bits from one entry, never following a link.
void tighten(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the link itself while chmod would change its target, so links must leave here.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return;
  }
  // A file keeps its owner and special bits: 0755 becomes 0700, 0640 becomes 0600.
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 07700);
  if ((st.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) {
    util::logger("config")->warn("could not make {} private: {}", path.string(),
                                 util::os_error_text(errno, path.string()));
  }
}

} // namespace

void secure_app_dir() {
  // The folder holds the journal of every renamed file, the search index of
  // file contents and the model server's logs: nobody else should read them.
  std::filesystem::path dir;
  try {
    dir = ensure_app_dir();
  } catch (const std::exception& e) {
    util::logger("config")->warn("could not create the app folder: {}", e.what());
    return;
  }
  // The top folder goes first: once it is 0700, other users cannot reach the entries below by path
  // during the walk.
  tighten(dir);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      dir, std::filesystem::directory_options::skip_permission_denied, ec);
  // increment(ec) reports a failure through ec where ++ would throw; the first error ends the
  // walk.
  for (std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
  if (ec) {
    util::logger("config")->warn("could not make every entry of {} private: {}", dir.string(),
                                 ec.message());
  }
}

} // namespace quillet::config
