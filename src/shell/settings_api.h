#pragma once
// The Settings page bridge (the first-paint record, model status,
// onboarding and list density so far).

#include "shell/bridge.h"

namespace quillet::shell {

class SettingsApi : public PageBridge {
public:
  SettingsApi(BridgeContext context, PagePushFn push, std::function<void()> on_saved);
  std::vector<std::pair<std::string, Operation>> operations() override;

  Json bootstrap();
  Json model_status();
  Json onboarding_state();
  Json finish_onboarding();
  Json set_compact(bool on);
  // Runs the update check (force skips the throttle and the skipped
  // version), saves last_update_check alone, returns {ok, current, update}.
  Json check_update(bool force = false);
  // Opens https links only.
  Json open_external(const std::string& url);

private:
  BridgeContext ctx_;
  PagePushFn push_;
  std::function<void()> on_saved_;
};

} // namespace quillet::shell
