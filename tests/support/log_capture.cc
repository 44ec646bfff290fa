/*
 * Hangs a recording sink on a named logger for the lifetime of the object: the constructor adds
 * it, the destructor removes that same pointer, and lookups search a copied snapshot of the lines.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace quillet::test_support {

LogCapture::LogCapture(const std::string& logger_name)
    : logger_(util::logger(logger_name)), sink_(std::make_shared<Sink>()) {
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace quillet::test_support
