// The analysis cache's signature. A file's analysis (its profile, fields and
// index content) is stored with a signature, and a later plan reuses it only
// while the signature the file would get now is the same text. The signature
// joins, with "|": the fingerprint of the profile that named it (profile_hash:
// name, prompts, template, demo exchange, and each field with its allowed
// values, hint and aliases), the file's modification time in nanoseconds and
// its size, the quality preset and JPEG quality (what the model is shown), the
// run's instruction, and whether replies are held to a grammar and images
// tagged for search. Those are what the model's request and the indexed
// content are made of (the model in use is not among them), so a hit stands
// for the answer a new request would get: the cache is looked up only at
// temperature 0, or when a plan asks for cached analyses alone. The name
// itself is not cached: the date stamp, corrections, rules and unique suffix
// are applied to the cached fields anew, so the run's naming choices need
// not be in the signature.

#include <algorithm>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/engine/engine.h"
#include "core/engine/engine_detail.h"
#include "core/util/hashing.h"
#include "core/util/unicode.h"

namespace quillet::engine {

namespace {

std::string render_optional_list(const std::optional<std::vector<std::string>>& list) {
  return list ? nlohmann::json(*list).dump() : "~";
}

std::string render_optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text).dump() : "~";
}

} // namespace

namespace detail {

std::optional<std::string> analysis_sig(const std::string& fingerprint, const std::string& path,
                                        const config::Settings& settings,
                                        const std::string& instruction) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  const long long mtime_ns =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::string sig = fingerprint;
  sig += "|" + std::to_string(mtime_ns);
  sig += "|" + std::to_string(static_cast<long long>(st.st_size));
  sig += "|" + settings.quality;
  sig += "|" + std::to_string(settings.jpeg_quality);
  sig += "|" + util::trim(instruction);
  sig += std::string("|") + (settings.constrained_decoding ? "g1" : "g0");
  sig += std::string("|") + (settings.index_image_attributes ? "a1" : "a0");
  return sig;
}

} // namespace detail

std::string profile_hash(const naming::Profile& profile) {
  const std::string sep = "\x1f";
  std::string text = profile.name() + sep + profile.system_prompt() + sep + profile.user_prompt() +
                     sep + profile.template_text() + sep + profile.demo_input() + sep +
                     profile.demo_reply();
  for (const auto& f : profile.fields()) {
    auto aliases = f.aliases;
    std::stable_sort(aliases.begin(), aliases.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    nlohmann::json alias_pairs = nlohmann::json::array();
    for (const auto& [k, v] : aliases) {
      alias_pairs.push_back({k, v});
    }
    text += sep + f.name + ":" + render_optional_list(f.allowed) + ":" +
            render_optional_text(f.hint) + ":" + alias_pairs.dump();
  }
  return util::sha1_hex(text).substr(0, 12);
}

} // namespace quillet::engine
