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

} // namespace quillet::config
