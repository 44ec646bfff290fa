// What the hostile-input tests run under a time and memory limit, one file
// in a process of its own. Each form prints a line, then "peak_kb N", its own
// peak resident memory (VmHWM, which unlike the parent's rusage does not
// count the memory it had before exec):
//   extract_child PATH MAX_PX          builds the payload of one file:
//                                      "payload KIND BYTES" or "error TEXT"
//   extract_child date PATH            reads its content date:
//                                      "date SECONDS" or "none"
//   extract_child watch PATH BASE_URL  hands it to a watched folder's batch,
//                                      with the model server at BASE_URL:
//                                      "proposal ok" or "proposal TEXT", or
//                                      "status TEXT" when none came

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/config/settings_store.h"
#include "core/engine/engine.h"
#include "core/extract/content_date.h"
#include "core/extract/extract.h"
#include "core/journal/history.h"
#include "core/model/vision_backend.h"
#include "core/watch/watch_service.h"
#include "support/peak_memory.h"

namespace {

void watched_batch(const std::string& path, const std::string& base_url) {
  quillet::config::Settings settings;
  settings.base_url = base_url;
  settings.max_retries = 0;
  auto history = std::make_shared<quillet::journal::History>();
  auto engine =
      std::make_shared<quillet::engine::Engine>(quillet::model::create_backend(settings), history);
  std::vector<quillet::engine::RenameProposal> proposals;
  std::string last_status;
  quillet::watch::WatchService service(
      std::make_shared<quillet::config::SettingsStore>(settings), engine, history,
      [&](const auto& got) { proposals.insert(proposals.end(), got.begin(), got.end()); },
      [&](const std::string& text) { last_status = text; });
  service.handle_batch({path});
  if (proposals.empty()) {
    std::cout << "status " << last_status << std::endl;
  } else {
    std::cout << "proposal " << proposals.front().error.value_or("ok") << std::endl;
  }
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != (mode == "watch" ? 4 : 3)) {
    std::cerr << "usage: extract_child PATH MAX_PX | date PATH | watch PATH BASE_URL\n";
    return 2;
  }
  try {
    if (mode == "date") {
      if (auto date = quillet::extract::content_date(argv[2])) {
        std::cout << "date " << static_cast<long long>(date->seconds) << std::endl;
      } else {
        std::cout << "none" << std::endl;
      }
    } else if (mode == "watch") {
      watched_batch(argv[2], argv[3]);
    } else {
      quillet::extract::Payload payload =
          quillet::extract::extract(argv[1], std::stoi(argv[2]), 90);
      std::cout << "payload " << payload.kind << " " << payload.data.size() << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
  }
  quillet::test_support::print_peak_memory();
  return 0;
}
