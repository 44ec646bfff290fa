#pragma once
// The llama-server program and what it is started with: which executable the
// settings lead to, what it says its version is, the model files it loads and
// its command line.

#include <string>
#include <utility>
#include <vector>

#include "core/config/settings.h"

namespace quillet::server {

// The llama-server program the settings lead to: the one shipped beside the
// installed application, else `llama_server_path` (when it exists), else the
// first on the PATH; "" when there is none.
std::string find_llama_server(const config::Settings& settings);

// What `exe --version` says of itself: llama-server's "version: N (commit)"
// line, else its first line of output; "" when it does not run, fails or
// says nothing within `timeout_s`. Runs the program without a shell.
std::string program_version(const std::string& exe, double timeout_s = 5.0);

// The model and projector files to load: the settings' own (home-expanded;
// the projector may be ""), else the default download's.
std::pair<std::string, std::string> model_paths(const config::Settings& settings);

// The API key the llama-server Quillet starts requires (read from
// server.key, owner-only, made of 32 random bytes on first use), so that no
// other account's program can use it or read what it was sent. "" when it
// cannot be read or made. Thread-safe.
std::string managed_server_key();

// `live` with the managed server's key as the one to send, when Quillet
// manages the server at base_url and the user set no key of their own; as
// it is otherwise. Never makes the key.
config::Settings with_managed_key(config::Settings live);

// The command line that starts `exe` on `port` with the settings' models and
// the managed server's key (--api-key-file, never the key itself, which the
// command line would show to every account), executable first.
std::vector<std::string> llama_launch_arguments(const std::string& exe,
                                                const config::Settings& settings, int port);

} // namespace quillet::server
