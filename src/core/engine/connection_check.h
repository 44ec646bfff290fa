#pragma once
// The connection check behind "Test connection" and `quillet-cli doctor`:
// asks a model server, step by step, what a run would need of it, and says
// what is wrong in words of its own.

#include <string>
#include <vector>

#include "core/config/settings.h"

namespace quillet::engine {

struct CheckStep {
  std::string name; // "Server", "Grammar and vision", "Naming request"
  bool ok = false;
  double millis = 0;  // how long the step took
  std::string detail; // what it found, or what is wrong and what to do
};

struct ConnectionCheck {
  std::string base_url; // the endpoint checked
  std::string model;
  std::vector<CheckStep> steps; // ends at the first failed step
  bool ready() const;
};

// Checks the endpoint of `settings` (base_url, model, api_key, request
// time-out): it answers (/models with the key; a server still loading or a
// refused key is said so), its grammar and vision (/props), and one naming
// request on a small generated image, parsed as a run would parse it. Never
// throws; blocks for up to the request time-out per step.
ConnectionCheck check_connection(const config::Settings& settings);

} // namespace quillet::engine
