/*
 * Asks the user through the host, then has the host trash the file, and turns the outcome into the
 * page's JSON answer. The user sees the bare file name; the log gets the full path and error.
 */
#include "shell/bridges/trash_file.h"

#include <filesystem>

#include "core/util/log.h"

namespace quillet::shell {

Json trash_file(Host& host, const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  Json out;
  if (!host.confirm("Move to Trash?", "Move \u201c" + name +
                                          "\u201d to the Trash?\n\nYou can restore it from the "
                                          "Trash later.")) {
    out["ok"] = false;
    return out;
  }
  const std::string error = host.trash(path);
  if (!error.empty()) {
    util::logger("trash")->warn("trash failed for {}: {}", path, error);
    out["ok"] = false;
    out["message"] = "\u201c" + name + "\u201d could not be moved to Trash.";
    return out;
  }
  out["ok"] = true;
  // Set on success only, so a declined or failed move never asks for the row's removal.
  out["removeRow"] = true;
  out["message"] = "Moved to Trash: " + name;
  return out;
}

} // namespace quillet::shell
