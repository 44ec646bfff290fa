#pragma once
// Unicode text helpers on ICU. Every function takes and returns UTF-8; invalid
// bytes in the input are read as U+FFFD. All functions are thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::util {

// Normalisation form C.
std::string nfc(std::string_view text);

// Full, locale-independent case mappings (root locale): "İ" lower-cases to
// "i" + U+0307, "ß" upper-cases to "SS", final sigma is applied.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Full case folding (default folding), for case-insensitive comparison.
std::string case_fold(std::string_view text);

// The text without its accents: decomposed (NFD), its combining marks
// dropped, composed again: "Café Müller" → "Cafe Muller".
std::string strip_accents(std::string_view text);

// A key whose plain (code point) order is the natural order of names: case
// folded, and each run of digits compared as a number, so "103" comes before
// "1007" and "file 9" before "file 10". Names that differ only in leading
// zeros or case are ordered by the name itself.
std::string natural_sort_key(std::string_view name);

// Title-cases the first character and lower-cases the rest, with full mapping.
std::string capitalize(std::string_view text);

// Decodes UTF-8 into code points (invalid sequences become U+FFFD).
std::u32string to_code_points(std::string_view text);

// Encodes code points as UTF-8.
std::string from_code_points(std::u32string_view cps);
void append_code_point(std::string& out, char32_t cp);

// Number of code points in the text.
std::size_t length(std::string_view text);

// The first `count` code points of the text.
std::string take(std::string_view text, std::size_t count);

// The longest start of the text that fits `max_bytes` bytes of UTF-8 and ends
// at a grapheme-cluster boundary, so a letter is never parted from its
// combining marks (names are limited in bytes, not characters, on disk).
std::string take_bytes(std::string_view text, std::size_t max_bytes);

// Unicode general category tests (L…, N…, M…, Nd).
bool is_letter(char32_t cp);
bool is_number(char32_t cp);
bool is_mark(char32_t cp);
bool is_decimal_digit(char32_t cp);
// Value of a decimal digit (category Nd), -1 for anything else.
int digit_value(char32_t cp);
// Unicode White_Space property.
bool is_white_space(char32_t cp);

// "1 file", "2 files": `n` and the English noun, with "s" unless n is 1.
std::string count_noun(std::size_t n, std::string_view noun);

// The code points of every script's letters (L) and decimal digits (Nd),
// with the combining marks (M) too when `marks`, as ascending inclusive
// ranges; unassigned code points between two ranges are bridged, which keeps
// the list short (a few hundred ranges). Computed once.
enum class WithMarks { No, Yes };
const std::vector<std::pair<char32_t, char32_t>>& letter_digit_ranges(WithMarks marks);

// The runs of code points between Unicode White_Space.
std::vector<std::u32string> split_white_space(const std::u32string& text);

// Strips Unicode White_Space from both ends.
std::string trim(std::string_view text);

// Splits at LF, CR LF and CR.
std::vector<std::string> split_lines(std::string_view text);

// CR LF and lone CR become LF.
std::string normalize_line_ends(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// One match of a Unicode regular expression: group texts, empty when a group
// did not take part.
struct RegexMatch {
  std::size_t begin = 0; // byte offsets into the searched text
  std::size_t end = 0;
  std::vector<std::string> groups; // groups[0] is the whole match
};

// A compiled ICU regular expression (`\d` is any Nd digit). Immutable after
// construction and safe to share between threads; throws std::invalid_argument
// for a bad pattern.
class Regex {
public:
  enum class Case { Sensitive, Insensitive };
  explicit Regex(std::string_view pattern, Case case_mode = Case::Sensitive);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the whole text matches.
  bool full_match(std::string_view text, RegexMatch* match = nullptr) const;
  // The first match at or after byte offset `from`, if any.
  bool search(std::string_view text, RegexMatch* match = nullptr, std::size_t from = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view text) const;

private:
  struct Impl;
  Impl* impl_;
};

} // namespace quillet::util
