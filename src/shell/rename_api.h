#pragma once
// The Rename page bridge: page set-up, naming defaults and presets.

#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "naming/profiles.h"
#include "shell/bridge.h"

namespace quillet::server {
class ServerManager;
}

namespace quillet::shell {

class RenameApi : public PageBridge {
public:
  // Told of the renames the bridge made, as (old path, new path) pairs.
  using RenamedFn =
      std::function<void(const std::vector<std::pair<std::string, std::string>>& pairs)>;
  RenameApi(BridgeContext context, PagePushFn push, RenamedFn renamed = {});
  std::vector<std::pair<std::string, Operation>> operations() override;

  Json bootstrap();
  std::string choose_folder(const std::string& start);
  Json folder_state(const std::string& text);
  std::string example(const std::string& profile, const std::string& format);
  Json save_defaults(const nlohmann::json& opts);
  Json save_preset(const nlohmann::json& payload);
  Json delete_preset(const std::string& name);
  Json output_options();
  Json set_organize_base(const std::string& base);

  // The preset list as the page sees it.
  Json presets() const;
  Json saved_naming() const;

  // Review rows for watched proposals that succeeded.
  Json add_watched(const std::vector<engine::RenameProposal>& proposals);

  // Stops the analysis and regeneration work and waits for it (its model
  // requests are abandoned). Later analyses are refused.
  void shutdown();

  void set_server_manager(std::shared_ptr<server::ServerManager> mgr) { server_ = std::move(mgr); }

private:
  BridgeContext ctx_;
  PagePushFn push_;
  RenamedFn renamed_;
  naming::ProfileMap profiles_; // read once when the bridge is built
  std::shared_ptr<server::ServerManager> server_;
};

} // namespace quillet::shell
