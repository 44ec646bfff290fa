#pragma once
// The correction memory: recurring one-for-one token edits the user makes to
// proposed names, learned and applied to later proposals.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::naming {

inline constexpr int MIN_COUNT = 2;

// Maximal runs of letters (L) and numbers (N); everything else, combining
// marks included, separates tokens.
std::vector<std::string> name_tokens(const std::string& stem);

// The one-for-one token substitutions (source lower-cased, replacement as
// written) that turn `proposed` into `edited`, by Ratcliff/Obershelp matching.
std::vector<std::pair<std::string, std::string>> diff_substitutions(const std::string& proposed,
                                                                    const std::string& edited);

// One automatic fix applied to a stem.
struct CorrectionEdit {
  std::string from;
  std::string to;
};

// One learned source for the Settings page.
struct CorrectionRule {
  std::string from;
  std::string to;
  int count = 0;
  bool active = false;
};

// The memory over corrections.json. Not thread-safe: each user of it opens
// its own store. No operation fails: unreadable files give an empty memory,
// failed writes are ignored.
class CorrectionStore {
public:
  explicit CorrectionStore(std::optional<std::filesystem::path> path = std::nullopt);

  // Records the substitutions of one edit and writes the file.
  void learn(const std::string& proposed, const std::string& edited);

  // Source → replacement for every correction in force.
  std::vector<std::pair<std::string, std::string>> active() const;

  // Applies the corrections in force to `stem`; separators stay as they are.
  std::pair<std::string, std::vector<CorrectionEdit>> suggest(const std::string& stem) const;

  // Every learned source, those in force first, then by count.
  std::vector<CorrectionRule> list_rules() const;

  // Forgets everything and deletes the file.
  void clear();

private:
  void save() const;

  std::filesystem::path path_;
  // source → (replacement → count), both in insertion order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> memory_;
};

} // namespace quillet::naming
