// quillet-bench-fetch-model KEY: the registry's model KEY ("fast", "best")
// into ~/.corvane/models, downloaded as a user's first run downloads it:
// resumed from a .part, each file accepted by its pinned size and SHA-256.
// Prints the model's path and then the projector's, one a line; exits 1
// with the download's own message when it could not be had.

#include <iostream>
#include <string>

#include "core/server/model_registry.h"

namespace server = quillet::server;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillet-bench-fetch-model KEY\n";
    return 2;
  }
  const std::string key = argv[1];
  for (const auto& spec : server::MODELS()) {
    if (spec.key != key) {
      continue;
    }
    try {
      std::int64_t shown = -1;
      auto [model, mmproj] = server::ensure_model(
          spec, [&](std::int64_t done, std::int64_t total, const std::string& filename) {
            const std::int64_t percent = total > 0 ? done * 100 / total : 0;
            if (percent / 10 != shown) {
              shown = percent / 10;
              std::cerr << spec.display_name << ": " << filename << " " << percent << " %\n";
            }
          });
      std::cout << model.string() << "\n" << mmproj.string() << "\n";
      return 0;
    } catch (const std::exception& e) {
      std::cerr << spec.display_name << " could not be downloaded: " << e.what() << "\n";
      return 1;
    }
  }
  std::cerr << "no model " << key << " in the registry\n";
  return 2;
}
