#include "core/server/llama_program.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/server/model_registry.h"
#include "core/util/process.h"
#include "core/util/unicode.h"

namespace quillet::server {

namespace fs = std::filesystem;

std::string program_version(const std::string& exe, double timeout_s) {
  if (exe.empty()) {
    return {};
  }
  util::RunOptions options;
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
  if (!result.status.success()) {
    return {};
  }
  std::string first;
  std::istringstream lines(util::sanitize_utf8(result.out));
  for (std::string line; std::getline(lines, line);) {
    line = util::trim(line);
    if (line.rfind("version:", 0) == 0) {
      return util::trim(line.substr(8));
    }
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
    return fs::exists(path, ec) ? path : std::string();
  }
  const char* search = std::getenv("PATH");
  std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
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
  if (!model.empty()) {
    const std::string mmproj = util::trim(s.mmproj_gguf);
    return {config::expand_home(model),
            mmproj.empty() ? std::string() : config::expand_home(mmproj)};
  }
  const ModelSpec& spec = default_spec();
  return {spec.model_path().string(), spec.mmproj_path().string()};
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
  if (!mmproj.empty()) {
    args.push_back("--mmproj");
    args.push_back(mmproj);
  }
  return args;
}

} // namespace quillet::server
