#pragma once
// The application data directory `~/.corvane` and its fixed entries. The home
// folder is read from HOME at every call, so tests can point it elsewhere.

#include <filesystem>
#include <string>

namespace quillet::config {

std::filesystem::path home_dir();
// The path with a leading "~" replaced by the home folder.
std::string expand_home(const std::string& path);
std::filesystem::path app_dir();            // ~/.corvane
std::filesystem::path config_path();        // config.json
std::filesystem::path history_db_path();    // history.db
std::filesystem::path inbox_path();         // inbox.json
std::filesystem::path corrections_path();   // corrections.json
std::filesystem::path heartbeat_path();     // app.alive
std::filesystem::path user_profile_dir();   // profiles/
std::filesystem::path models_dir();         // models/
std::filesystem::path embeddings_db_path(); // embeddings.db
std::filesystem::path server_key_path();    // server.key

// Creates ~/.corvane owner-only (0700) when missing and returns it. Throws
// util::OsError when it cannot be created.
std::filesystem::path ensure_app_dir();

// Call once at start, before anything else writes there: creates ~/.corvane
// when missing and takes group and other access from it and from everything
// below it (folders 0700, files keep only their owner bits, so 0644 → 0600);
// symbolic links and their targets are left alone. Never throws; failures are logged.
void secure_app_dir();

} // namespace quillet::config
