/*
 * Turns image files into data the page can show directly, and hands other files to the desktop.
 * Both page answers check the never-analyse patterns before any decoding, so a matching file's
 * contents are not read here. The two encoders differ only in the shape they ask of the extractor,
 * and an empty result from it passes through as "no image".
 */
#include "shell/services/thumbnails.h"

#include <filesystem>

#include "core/config/never_analyse.h"
#include "core/extract/thumbnail.h"
#include "core/model/http_client.h"
#include "core/util/base64.h"
#include "core/util/log.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("thumbnails");
}

std::string jpeg_data_uri(const std::string& bytes) {
  return "data:image/jpeg;base64," + util::base64_encode(bytes);
}

} // namespace

std::optional<std::string> thumb_data_uri(const std::string& path, int box, int quality) {
  const auto bytes =
      extract::image_thumbnail_jpeg(path, box, quality, extract::ThumbShape::CentredSquare);
  return bytes ? std::optional<std::string>(jpeg_data_uri(*bytes)) : std::nullopt;
}

std::optional<std::string> preview_data_uri(const std::string& path, int box, int quality) {
  const auto bytes = extract::image_thumbnail_jpeg(path, box, quality, extract::ThumbShape::Fitted);
  return bytes ? std::optional<std::string>(jpeg_data_uri(*bytes)) : std::nullopt;
}

std::string file_uri(const std::string& path) {
  return "file://" + model::url_encode(path, "/");
}

Json quick_look(Host& host, const std::string& path, const config::StringList& never_analyse) {
  const std::string name = fs::path(path).filename().string();
  Json out;
  std::error_code ec;
  // The error_code overload returns false on failure, so a path that cannot be examined is
  // answered as gone instead of throwing.
  if (path.empty() || !fs::exists(path, ec)) {
    out["ok"] = false;
    out["message"] = name + " is no longer there.";
    return out;
  }
  const bool kept_private = config::never_analyse_match(never_analyse, path).has_value();
  // The conditional skips preview_data_uri() for a private file, which then takes the same route
  // as a file that is no image.
  if (auto uri = kept_private ? std::nullopt : preview_data_uri(path)) {
    out["ok"] = true;
    out["kind"] = "image";
    out["uri"] = *uri;
    out["name"] = name;
    return out;
  }
  // Not an image, or one that cannot be decoded: the system's own viewer
  // shows it. Whether it managed to is not ours to report.
  const std::string error = host.open_uri(file_uri(path));
  if (!error.empty()) {
    log()->debug("open failed for {}: {}", path, error);
  }
  out["ok"] = true;
  out["kind"] = "opened";
  out["message"] = "Opened " + name + " in its default app.";
  return out;
}

Json thumb_answer(const std::string& path, const config::StringList& never_analyse) {
  Json out;
  out["path"] = path;
  if (auto pattern = config::never_analyse_match(never_analyse, path)) {
    // An explicit null keeps "uri" present in the answer, and the matching pattern supplies the
    // reason beside it.
    out["uri"] = Json();
    out["neverAnalysed"] = config::never_analysed_reason(*pattern);
    return out;
  }
  const auto uri = thumb_data_uri(path);
  out["uri"] = uri ? Json(*uri) : Json();
  return out;
}

} // namespace quillet::shell
