/*
 * Learns how a user rewords proposed names and applies the recurring changes to later ones. An
 * edit is compared with its proposal token by token, and each one-for-one replacement raises a
 * count in memory_, keyed by the lower-cased old token. The constructor fills memory_ from the
 * JSON file, learn() adds to it and writes the whole file back. suggest() applies just the
 * replacements active() lets through: seen at least MIN_COUNT times and more often than their
 * rivals.
 */
#include "core/naming/correction_store.h"

#include <algorithm>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::naming {

using nlohmann::ordered_json;

namespace {

// The range [begin, end) counts bytes of the sanitized text, not of the raw stem, so whoever
// slices by it must sanitize first, as suggest() does.
struct Token {
  std::size_t begin; // byte offsets
  std::size_t end;
  std::string text;
};

bool token_char(char32_t c) {
  return util::is_letter(c) || util::is_number(c);
}

// Each code point is encoded again to learn its width in bytes, which keeps the offsets right
// beyond ASCII: "a-bé" gives "a" at [0,1) and "bé" at [2,5).
std::vector<Token> tokenize(const std::string& stem) {
  std::vector<Token> out;
  std::string text = util::sanitize_utf8(stem);
  std::u32string cps = util::to_code_points(text);
  std::size_t byte = 0;
  bool in_token = false;
  for (char32_t c : cps) {
    std::string encoded;
    util::append_code_point(encoded, c);
    if (token_char(c)) {
      if (!in_token) {
        out.push_back({byte, byte, {}});
        in_token = true;
      }
      out.back().text += encoded;
      // The end moves along with every character, so a token that runs to the end of the text
      // needs no closing step.
      out.back().end = byte + encoded.size();
    } else {
      in_token = false;
    }
    byte += encoded.size();
  }
  return out;
}

struct Block {
  std::size_t a;
  std::size_t b;
  std::size_t size;
};

// Longest run of equal tokens in a[alo,ahi) and b[blo,bhi); ties go to the
// run starting first in a, then first in b.
Block longest_match(const std::vector<std::string>& a, const std::vector<std::string>& b,
                    std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
  Block best{alo, blo, 0};
  // Row i keeps, in slot j - blo + 1, the length of the equal run ending at a[i] and b[j]. Slot 0
  // stays zero, so the first column can read its left neighbour without a special case.
  std::vector<std::size_t> prev(bhi - blo + 1, 0);
  std::vector<std::size_t> cur(bhi - blo + 1, 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    for (std::size_t j = blo; j < bhi; ++j) {
      std::size_t k = a[i] == b[j] ? prev[j - blo] + 1 : 0;
      cur[j - blo + 1] = k;
      if (k > best.size) {
        // Turns the run's last index into its first: a run of 2 ending at i = 4 starts at 3.
        best = {i + 1 - k, j + 1 - k, k};
      } else if (k == best.size && k > 0) {
        Block candidate{i + 1 - k, j + 1 - k, k};
        if (candidate.a < best.a || (candidate.a == best.a && candidate.b < best.b)) {
          best = candidate;
        }
      }
    }
    std::swap(prev, cur);
    std::fill(cur.begin(), cur.end(), 0);
  }
  return best;
}

// Recurses to the left of the longest run, adds the run, then recurses to the right. That order
// leaves `out` ascending in both lists, which diff_substitutions needs to measure the gaps between
// neighbours.
void matching_blocks(const std::vector<std::string>& a, const std::vector<std::string>& b,
                     std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi,
                     std::vector<Block>& out) {
  if (alo >= ahi || blo >= bhi) {
    return;
  }
  Block m = longest_match(a, b, alo, ahi, blo, bhi);
  if (m.size == 0) {
    return;
  }
  matching_blocks(a, b, alo, m.a, blo, m.b, out);
  out.push_back(m);
  matching_blocks(a, b, m.a + m.size, ahi, m.b + m.size, bhi, out);
}

} // namespace

std::vector<std::string> name_tokens(const std::string& stem) {
  std::vector<std::string> out;
  for (auto& t : tokenize(stem)) {
    out.push_back(std::move(t.text));
  }
  return out;
}

// For "acme-invoice-2024" edited to "acme-bill-2024" the blocks are (0,0,1), (2,2,1) and the
// closing (3,3,0). The gap before the second block holds one token on each side, so ("invoice",
// "bill") comes out.
std::vector<std::pair<std::string, std::string>> diff_substitutions(const std::string& proposed,
                                                                    const std::string& edited) {
  std::vector<std::string> a = name_tokens(proposed);
  std::vector<std::string> b = name_tokens(edited);
  std::vector<Block> blocks;
  matching_blocks(a, b, 0, a.size(), 0, b.size(), blocks);
  // An empty block at both ends makes the loop look at what follows the last match too; without it
  // a changed final token would go unnoticed.
  blocks.push_back({a.size(), b.size(), 0});
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  std::size_t j = 0;
  for (const auto& block : blocks) {
    // The stretch between two matching runs is a replacement when both sides
    // hold something; only one token for one token is learned.
    if (block.a - i == 1 && block.b - j == 1) {
      const std::string& old_token = a[i];
      const std::string& new_token = b[j];
      // The comparison minds letter case, so "acme" changed to "ACME" is learned. One-character
      // sources are left out.
      if (old_token != new_token && util::length(old_token) >= 2) {
        out.emplace_back(util::to_lower(old_token), new_token);
      }
    }
    i = block.a + block.size;
    j = block.b + block.size;
  }
  return out;
}

CorrectionStore::CorrectionStore(std::optional<std::filesystem::path> path)
    : path_(path ? *path : config::corrections_path()) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
      return;
    }
    ordered_json data = util::read_json_file<ordered_json>(path_);
    if (!data.is_object()) {
      return;
    }
    for (const auto& [source, replacements] : data.items()) {
      if (!replacements.is_object()) {
        continue;
      }
      std::vector<std::pair<std::string, int>> counts;
      for (const auto& [replacement, count] : replacements.items()) {
        if (count.is_number_integer() && count.get<long long>() > 0) {
          // Capped before narrowing to int, which also leaves learn() room to count further.
          counts.emplace_back(replacement, static_cast<int>(std::min<long long>(
                                               count.get<long long>(), 1'000'000'000)));
        }
      }
      // A source is kept even if none of its counts were usable, which is why active() and
      // list_rules() skip empty lists.
      memory_.emplace_back(source, std::move(counts));
    }
  } catch (const std::exception& e) {
    util::logger("naming")->warn("corrections: ignoring unreadable {}: {}", path_.string(),
                                 e.what());
    // Drops whatever was loaded before the error, so the memory is never half a file.
    memory_.clear();
  }
}

void CorrectionStore::learn(const std::string& proposed, const std::string& edited) {
  for (const auto& substitution : diff_substitutions(proposed, edited)) {
    const std::string& source = substitution.first;
    const std::string& replacement = substitution.second;
    auto entry = std::find_if(memory_.begin(), memory_.end(),
                              [&](const auto& e) { return e.first == source; });
    if (entry == memory_.end()) {
      memory_.emplace_back(source, std::vector<std::pair<std::string, int>>{});
      // emplace_back may move the vector's storage, so the iterator is taken afresh.
      entry = std::prev(memory_.end());
    }
    auto count = std::find_if(entry->second.begin(), entry->second.end(),
                              [&](const auto& c) { return c.first == replacement; });
    if (count == entry->second.end()) {
      entry->second.emplace_back(replacement, 1);
    } else {
      ++count->second;
    }
  }
  if (!memory_.empty()) {
    save();
  }
}

namespace {

// The best replacement of one source and whether it is in force.
struct Best {
  std::string to;
  int count = 0;
  bool active = false;
};

// A tie at the top switches a source off: {bill: 2, receipt: 2} has two holders and is inactive,
// {bill: 3, receipt: 2} is active. The strict comparison reports the earlier entry of a tie.
Best best_of(const std::vector<std::pair<std::string, int>>& counts) {
  Best best;
  for (const auto& [replacement, count] : counts) {
    if (count > best.count) {
      best.to = replacement;
      best.count = count;
    }
  }
  int holders = 0;
  for (const auto& c : counts) {
    holders += c.second == best.count ? 1 : 0;
  }
  best.active = best.count >= MIN_COUNT && holders == 1;
  return best;
}

} // namespace

std::vector<std::pair<std::string, std::string>> CorrectionStore::active() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [source, counts] : memory_) {
    if (counts.empty()) {
      continue;
    }
    Best best = best_of(counts);
    if (best.active) {
      out.emplace_back(source, best.to);
    }
  }
  return out;
}

// Makes a single pass, so a replacement is not itself looked up again and rules a to b and b to a
// cannot chase each other. With no active rules the stem is returned untouched, not even
// sanitized.
std::pair<std::string, std::vector<CorrectionEdit>>
CorrectionStore::suggest(const std::string& stem) const {
  auto rules = active();
  if (rules.empty()) {
    return {stem, {}};
  }
  std::string text = util::sanitize_utf8(stem);
  std::string out;
  std::vector<CorrectionEdit> edits;
  std::size_t pos = 0;
  for (const auto& token : tokenize(text)) {
    // Copies the separators between the previous token and this one byte for byte.
    out.append(text, pos, token.begin - pos);
    std::string lowered = util::to_lower(token.text);
    auto rule =
        std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.first == lowered; });
    // A token already written as the replacement is no edit and is not reported.
    if (rule != rules.end() && rule->second != token.text) {
      out += rule->second;
      edits.push_back({token.text, rule->second});
    } else {
      out += token.text;
    }
    pos = token.end;
  }
  out.append(text, pos, std::string::npos);
  return {out, edits};
}

std::vector<CorrectionRule> CorrectionStore::list_rules() const {
  std::vector<CorrectionRule> out;
  for (const auto& [source, counts] : memory_) {
    if (counts.empty()) {
      continue;
    }
    Best best = best_of(counts);
    out.push_back({source, best.to, best.count, best.active});
  }
  // Stable, so rules of equal standing and count stay in the order they were learned.
  std::stable_sort(out.begin(), out.end(), [](const CorrectionRule& x, const CorrectionRule& y) {
    if (x.active != y.active) {
      return x.active;
    }
    return x.count > y.count;
  });
  return out;
}

void CorrectionStore::clear() {
  memory_.clear();
  std::error_code ec;
  std::filesystem::remove(path_, ec); // a failure to delete is ignored
}

// Writes the nested shape the constructor reads. Insertion order is kept because best_of settles
// the text shown for a tie by it. On failure the counts stay in memory.
void CorrectionStore::save() const {
  ordered_json data = ordered_json::object();
  for (const auto& [source, counts] : memory_) {
    ordered_json inner = ordered_json::object();
    for (const auto& [replacement, count] : counts) {
      inner[replacement] = count;
    }
    data[source] = inner;
  }
  try {
    util::write_file_atomic(path_, util::dump_json(data), 0600);
  } catch (const std::exception& e) {
    util::logger("naming")->warn("corrections: could not save {}: {}", path_.string(), e.what());
  }
}

} // namespace quillet::naming
