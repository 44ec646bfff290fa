/*
 * Works out what is needed to start llama-server from the settings: the executable, its version
 * text, the model files, an API key and the argument list. llama_launch_arguments draws on
 * model_paths and managed_server_key, so building a command line can also create the key file.
 * with_managed_key reads that same file and creates nothing, so it finds a key once some earlier
 * call has made one. A program, version or key that cannot be had comes back as an empty string.
 */
#include "core/server/llama_program.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/server/model_registry.h"
#include "core/util/fs_ops.h"
#include "core/util/process.h"
#include "core/util/unicode.h"

namespace quillet::server {

namespace fs = std::filesystem;

std::string program_version(const std::string& exe, double timeout_s) {
  if (exe.empty()) {
    return {};
  }
  util::CaptureOptions options;
  options.process.err = util::Stream::ToStdout;
  // A wrapper script's own children end with it at the time limit.
  options.process.own_group = true;
  options.timeout_s = timeout_s;
  // A version line is short; a program that writes on is not asked further.
  options.max_output = 64 * 1024;
  util::RunResult result;
  try {
    result = util::run({exe, "--version"}, options);
  } catch (const std::exception&) {
    return {};
  }
  // A failing exit status discards the output, so an error message is not taken for a version.
  if (!result.status.success()) {
    return {};
  }
  std::string first;
  std::istringstream lines(util::sanitize_utf8(result.out));
  for (std::string line; std::getline(lines, line);) {
    line = util::trim(line);
    // rfind limited to position 0 is a prefix test. The prefix has 8 characters, so "version: 4321
    // (abc)" gives "4321 (abc)".
    if (line.rfind("version:", 0) == 0) {
      return util::trim(line.substr(8));
    }
    // The first non-blank line is only a fallback: reading goes on because a version line may
    // follow other output.
    if (first.empty()) {
      first = line;
    }
  }
  return first;
}

std::string find_llama_server(const config::Settings& settings) {
  // The packaged application: <prefix>/bin/quillet with <prefix>/libexec/quillet/llama-server.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.parent_path().filename() == "bin") {
    fs::path shipped = self.parent_path().parent_path() / "libexec" / "quillet" / "llama-server";
    if (fs::exists(shipped, ec)) {
      ::chmod(shipped.c_str(), 0755);
      return shipped.string();
    }
  }
  const std::string configured = util::trim(settings.llama_server_path);
  if (!configured.empty()) {
    std::string path = config::expand_home(configured);
    // A configured path settles the search: if nothing exists there the result is empty, and the
    // PATH is not tried.
    return fs::exists(path, ec) ? path : std::string();
  }
  const char* search = std::getenv("PATH");
  std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes dirs.size() because a trailing colon leaves start exactly at the end.
  // substr accepts that position and yields an empty entry, and the loop then stops.
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Shells read an empty PATH entry as the current directory; here it is skipped.
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / "llama-server";
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
    if (colon == std::string::npos) {
      break;
    }
    start = colon + 1;
  }
  return {};
}

std::pair<std::string, std::string> model_paths(const config::Settings& s) {
  const std::string model = util::trim(s.model_gguf);
  // The model setting decides for both files. Without it a configured projector is ignored; with
  // it a blank projector stays blank, since the default projector belongs to a different model.
  if (!model.empty()) {
    const std::string mmproj = util::trim(s.mmproj_gguf);
    return {config::expand_home(model),
            mmproj.empty() ? std::string() : config::expand_home(mmproj)};
  }
  const ModelSpec& spec = default_spec();
  return {spec.model_path().string(), spec.mmproj_path().string()};
}

namespace {

// A missing, unreadable or blank file looks the same to callers: no key. Trimming removes the
// newline that managed_server_key writes after the key.
std::string read_key(const fs::path& path) {
  try {
    return util::trim(util::read_file(path));
  } catch (const std::exception&) {
    return {};
  }
}

} // namespace

std::string managed_server_key() {
  const fs::path path = config::server_key_path();
  // An existing key is reused, so repeated launches and the clients reading the file agree on it.
  if (std::string key = read_key(path); !key.empty()) {
    return key;
  }
  unsigned char bytes[32];
  std::ifstream random("/dev/urandom", std::ios::binary);
  // A short read counts as failure, so a key is never built from partly filled bytes.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    return {};
  }
  static const char* const HEX = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // Each byte becomes two digits, high half first: 0xa7 gives "a7", and 32 bytes give 64
    // characters.
    key.push_back(HEX[b >> 4]);
    key.push_back(HEX[b & 15]);
  }
  try {
    config::ensure_app_dir();
    // Two processes making it at once: the file written last wins, and both
    // read it back before they use it.
    util::write_file_atomic(path, key + "\n", 0600);
  } catch (const std::exception&) {
    return {};
  }
  return read_key(path);
}

config::Settings with_managed_key(config::Settings live) {
  // "No key of their own" means equal to the default of a fresh Settings, so typing that default
  // counts as unset.
  if (!live.manage_server || live.api_key != config::Settings{}.api_key) {
    return live;
  }
  if (std::string key = read_key(config::server_key_path()); !key.empty()) {
    live.api_key = key;
  }
  return live;
}

std::vector<std::string> llama_launch_arguments(const std::string& exe, const config::Settings& s,
                                                int port) {
  auto [model, mmproj] = model_paths(s);
  std::vector<std::string> args = {exe,
                                   "--model",
                                   model,
                                   "--port",
                                   std::to_string(port),
                                   "--n-gpu-layers",
                                   "99",
                                   "--parallel",
                                   "1",
                                   "--ctx-size",
                                   std::to_string(s.server_ctx_size),
                                   "--mlock",
                                   "--flash-attn",
                                   "on",
                                   "--cache-type-k",
                                   "q8_0",
                                   "--cache-type-v",
                                   "q8_0"};
  // Called for its side effect too: it creates the key file if needed, so the path passed below
  // names a file that holds a key.
  if (!managed_server_key().empty()) {
    args.push_back("--api-key-file");
    args.push_back(config::server_key_path().string());
  }
  // Left out altogether when empty, as the option would otherwise be followed by an empty file
  // name.
  if (!mmproj.empty()) {
    args.push_back("--mmproj");
    args.push_back(mmproj);
  }
  return args;
}

} // namespace quillet::server
