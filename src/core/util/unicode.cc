/*
 * Normalizes, cases, classifies, cuts and splits UTF-8 text, and matches regular expressions on
 * it. Work on whole strings goes through ICU's UTF-16 strings by way of to_icu and from_icu;
 * counting, cutting, decoding and cleaning step over the bytes with walk_utf8, which reports
 * invalid sequences instead of failing. Lengths and cuts are in code points or bytes depending on
 * the function, while regular expression matches are reported as UTF-8 byte offsets. Regex keeps a
 * compiled pattern, and each call makes its own matcher from it.
 */
#include "core/util/unicode.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace quillet::util {

namespace {

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Walks UTF-8 one code point at a time: fn(cp, begin, end) with cp < 0 for
// an invalid sequence; fn returns false to stop.
template <typename Fn> void walk_utf8(std::string_view text, Fn&& fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    // Moves `i` past one code point, or past at least one byte of an invalid sequence, so the loop
    // comes to an end on any input.
    U8_NEXT(bytes, i, n, c);
    if (!fn(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i))) {
      return;
    }
  }
}

} // namespace

// Composes what can be composed: "e" followed by U+0301 becomes U+00E9. When ICU reports a failure
// the text comes back unchanged, so a caller sees no error. The normalizer is ICU's shared
// instance and must not be deleted.
std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  icu::UnicodeString out = normalizer->normalize(to_icu(text), status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  return from_icu(out);
}

// Decomposes, drops the nonspacing marks and composes the rest again: "é" becomes "e" plus U+0301
// and leaves "e". A letter without a decomposition, such as "ø", stays as it is.
std::string strip_accents(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  const icu::UnicodeString decomposed = nfd->normalize(to_icu(text), status);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY_MASK) != U_GC_MN_MASK) {
      bare.append(c);
    }
    // A code point above U+FFFF fills two UTF-16 units; a step of 1 would land in its middle.
    i += U16_LENGTH(c);
  }
  return nfc(from_icu(bare));
}

std::string natural_sort_key(std::string_view name) {
  // Digit runs become "\x01", their length in two digits and the digits
  // without leading zeros: a longer number sorts after a shorter one, and
  // numbers before letters, as digits come before letters in plain order.
  const std::u32string folded = to_code_points(case_fold(name));
  std::string key;
  for (std::size_t i = 0; i < folded.size();) {
    if (!is_decimal_digit(folded[i])) {
      append_code_point(key, folded[i]);
      ++i;
      continue;
    }
    std::string digits;
    for (; i < folded.size() && is_decimal_digit(folded[i]); ++i) {
      // Skips zeros until a first other digit: "007" gives the digits "7" and length 01, while "0"
      // gives no digits and length 00, which puts it before 1.
      if (!digits.empty() || digit_value(folded[i]) != 0) {
        digits += static_cast<char>('0' + digit_value(folded[i]));
      }
    }
    // "a9" yields length 01 and "a10" length 02, so 9 sorts before 10 although '9' is greater than
    // '1'. The cap keeps the length at two characters; runs of 99 digits or more share one length
    // and are ordered by their digits.
    const std::size_t length = std::min<std::size_t>(digits.size(), 99);
    key += '\x01';
    key += static_cast<char>('0' + length / 10);
    key += static_cast<char>('0' + length % 10);
    key += digits;
  }
  // Ties ("007" and "7", "A" and "a") keep one order: the name's own.
  key += '\x01';
  key += name;
  return key;
}

namespace {

// ASCII letters map the same way in every locale and under full case
// mapping, so text without other characters needs no round trip through
// ICU (names are compared lower-cased thousands of times in a large folder).
bool is_ascii(std::string_view text) {
  // Read as unsigned char because plain char may be signed, and then no byte would reach 0x80.
  for (const unsigned char c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string ascii_shifted(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c >= from && c <= to) {
      // The two cases of an ASCII letter differ in this one bit ('A' is 0x41, 'a' is 0x61). The
      // range check matters, as the same flip would turn '@' into a backquote.
      c = static_cast<char>(c ^ 0x20);
    }
  }
  return out;
}

} // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    return ascii_shifted(text, 'A', 'Z');
  }
  icu::UnicodeString s = to_icu(text);
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // become a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    return ascii_shifted(text, 'a', 'z');
  }
  icu::UnicodeString s = to_icu(text);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

// For comparing, not for showing: folding can change the length, as "Straße" becomes "strasse",
// which to_lower would leave with its "ß". For pure ASCII folding and lower-casing are the same.
std::string case_fold(std::string_view text) {
  if (is_ascii(text)) {
    return ascii_shifted(text, 'A', 'Z');
  }
  icu::UnicodeString s = to_icu(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

// "hELLO wORLD" gives "Hello world". Without break adjustment the first character is taken even
// when it is no letter, so "1ABC" gives "1abc" and not "1Abc".
std::string capitalize(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // The whole text is one "word": first character title-cased, the rest
  // lower-cased with context (final sigma).
  s.toTitle(nullptr, icu::Locale::getRoot(),
            U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  return from_icu(s);
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, since each code point comes from at least one byte.
  out.reserve(text.size());
  walk_utf8(text, [&](UChar32 c, std::size_t, std::size_t) {
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    return true;
  });
  return out;
}

// Splits the value into groups of six bits behind a lead byte that tells the length: U+20AC gives
// E2 82 AC. `cp` must be a Unicode scalar value; surrogates and values above U+10FFFF are not
// checked for.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) {
    append_code_point(out, cp);
  }
  return out;
}

// Counts code points, not what a reader sees as characters: "e" with a separate U+0301 counts 2.
// An invalid sequence counts 1, in step with to_code_points.
std::size_t length(std::string_view text) {
  std::size_t count = 0;
  walk_utf8(text, [&](UChar32, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string take(std::string_view text, std::size_t count) {
  // Every character takes at least one byte.
  if (text.size() <= count) {
    return sanitize_utf8(text);
  }
  std::size_t taken = 0;
  std::size_t end = 0;
  walk_utf8(text, [&](UChar32, std::size_t, std::size_t stop) {
    end = stop;
    // Stops after code point number `count`, with `end` just behind it: for "éab" and 2 that is
    // byte 3, giving "éa".
    return ++taken < count;
  });
  // The walk visits one code point before it can stop, so a count of 0 needs its own case.
  return sanitize_utf8(text.substr(0, count == 0 ? 0 : end));
}

std::string take_bytes(std::string_view text, std::size_t max_bytes) {
  // Cleaned before measuring, because one invalid byte grows to the three bytes of U+FFFD and
  // could push the result over the limit.
  std::string clean = sanitize_utf8(text);
  if (clean.size() <= max_bytes) {
    return clean;
  }
  // Code-point boundary at or below the limit: the fallback when ICU fails.
  std::size_t cut = 0;
  walk_utf8(clean, [&](UChar32, std::size_t, std::size_t stop) {
    if (stop > max_bytes) {
      return false;
    }
    cut = stop;
    return true;
  });
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The UText reads the bytes of `clean` in place, so the string must stay unchanged until
  // utext_close.
  UText* utext = utext_openUTF8(nullptr, clean.data(), static_cast<int64_t>(clean.size()), &status);
  if (U_SUCCESS(status) && graphemes) {
    graphemes->setText(utext, status);
    if (U_SUCCESS(status)) {
      // UTF-8 UText indices are byte offsets; `cut` is a code-point boundary,
      // which ICU needs (it snaps an offset inside a character backwards).
      const auto at = static_cast<int32_t>(cut);
      // Keeps a base and its marks together: in "xe" followed by U+0301 with a limit of 2, `cut`
      // is 2, between "e" and its accent, and moves back to 1, leaving "x".
      if (!graphemes->isBoundary(at)) {
        int32_t boundary = graphemes->preceding(at);
        cut = boundary == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(boundary);
      }
    }
  }
  utext_close(utext);
  return clean.substr(0, cut);
}

bool is_letter(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}
// Wider than is_decimal_digit: fractions such as U+00BD and Roman numerals such as U+2167 are
// numbers here but not decimal digits.
bool is_number(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}
bool is_mark(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}
bool is_decimal_digit(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}
// Covers the decimal digits of other scripts too: U+0663 gives 3. The result is -1 for anything
// else.
int digit_value(char32_t cp) {
  return is_decimal_digit(cp) ? u_charDigitValue(static_cast<UChar32>(cp)) : -1;
}
namespace {

std::vector<std::pair<char32_t, char32_t>> compute_letter_digit_ranges(bool marks) {
  std::vector<std::pair<char32_t, char32_t>> out;
  bool open = false;
  char32_t start = 0;
  char32_t last = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const int8_t type = u_charType(static_cast<UChar32>(cp));
    const bool wanted = (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0 ||
                        type == U_DECIMAL_DIGIT_NUMBER ||
                        (marks && (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0);
    if (wanted) {
      if (!open) {
        start = cp;
        open = true;
      }
      last = cp;
    } else if (open && type != U_UNASSIGNED) {
      out.emplace_back(start, last);
      open = false;
    }
  }
  if (open) {
    out.emplace_back(start, last);
  }
  return out;
}

} // namespace

const std::vector<std::pair<char32_t, char32_t>>& letter_digit_ranges(WithMarks marks) {
  // Each table takes a pass over all code points, so both are built once, on the first call, and
  // the returned reference stays valid afterwards.
  static const auto without = compute_letter_digit_ranges(false);
  static const auto with = compute_letter_digit_ranges(true);
  return marks == WithMarks::Yes ? with : without;
}

bool is_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

// A run of white space separates once, and blanks at either end add nothing: "  a  b " gives "a"
// and "b", and blank text gives an empty list.
std::vector<std::u32string> split_white_space(const std::u32string& text) {
  std::vector<std::u32string> out;
  std::u32string word;
  for (char32_t cp : text) {
    if (is_white_space(cp)) {
      if (!word.empty()) {
        out.push_back(word);
        word.clear();
      }
    } else {
      word.push_back(cp);
    }
  }
  if (!word.empty()) {
    out.push_back(word);
  }
  return out;
}

// Gives "1 file", "0 files", "2 files"; the plural is a bare "s", so the noun must form it that
// way.
std::string count_noun(std::size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string trim(std::string_view text) {
  // Decoded first because white space such as U+00A0 takes several bytes. As a result, invalid
  // bytes come back as U+FFFD.
  std::u32string cps = to_code_points(text);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && is_white_space(cps[b])) {
    ++b;
  }
  while (e > b && is_white_space(cps[e - 1])) {
    --e;
  }
  return from_code_points(std::u32string_view(cps).substr(b, e - b));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next line is
      // collected.
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      current.push_back(c);
    }
  }
  // Pushed even when empty: "a\n" gives "a" and "", and empty text gives one empty line.
  lines.push_back(std::move(current));
  return lines;
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // The line feed of a CR LF pair is skipped, as its '\n' has been written already:
      // "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid stretches are copied whole, not one character at a time.
  std::size_t copied = 0;
  walk_utf8(bytes, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0) {
      // For "ab", the byte FF and "cd", this copies "ab", adds the replacement and sets `copied`
      // to 3; the append after the walk brings "cd".
      out.append(bytes.substr(copied, begin - copied));
      out += "\xEF\xBF\xBD";
      copied = end;
    }
    return true;
  });
  out.append(bytes.substr(copied));
  return out;
}

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern, Case case_mode) : impl_(new Impl) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  uint32_t flags = case_mode == Case::Insensitive ? UREGEX_CASE_INSENSITIVE : 0;
  impl_->pattern.reset(icu::RegexPattern::compile(to_icu(pattern), flags, parse_error, status));
  if (U_FAILURE(status)) {
    // The destructor does not run when a constructor throws, so impl_ has to be freed here.
    delete impl_;
    throw std::invalid_argument("bad regular expression: " + std::string(pattern));
  }
}

Regex::~Regex() {
  delete impl_;
}

namespace {

// Converts a UTF-16 index of `text` into a UTF-8 byte offset of the original.
std::size_t utf8_offset(const icu::UnicodeString& text, int32_t utf16_index) {
  // UTF-16 units and bytes do not line up, so the text before the index is converted and measured:
  // index 1 in "éa" gives 2. The cost grows with the index.
  std::string prefix;
  text.tempSubString(0, utf16_index).toUTF8String(prefix);
  return prefix.size();
}

void fill_match(icu::RegexMatcher& m, const icu::UnicodeString& text, RegexMatch* out) {
  UErrorCode status = U_ZERO_ERROR;
  out->groups.clear();
  for (int32_t g = 0; g <= m.groupCount(); ++g) {
    int32_t s = m.start(g, status);
    if (U_FAILURE(status) || s < 0) {
      // A group that took no part is stored as an empty string, so the later ones keep their
      // numbers: (a)|(b) on "b" gives "b", "", "b". The status is reset because ICU calls do
      // nothing while it holds a failure.
      out->groups.emplace_back();
      status = U_ZERO_ERROR;
      continue;
    }
    out->groups.push_back(from_icu(m.group(g, status)));
  }
  out->begin = utf8_offset(text, m.start(status));
  out->end = utf8_offset(text, m.end(status));
}

} // namespace

bool Regex::full_match(std::string_view text, RegexMatch* match) const {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string without copying it, so `u` must outlive `m`.
  icu::UnicodeString u = to_icu(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  if (U_FAILURE(status) || !m->matches(status) || U_FAILURE(status)) {
    return false;
  }
  if (match) {
    fill_match(*m, u, match);
  }
  return true;
}

bool Regex::search(std::string_view text, RegexMatch* match, std::size_t from) const {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher sees the text from `from` on, so "^" matches there and a lookbehind finds nothing
  // before it.
  icu::UnicodeString u = to_icu(text.substr(std::min(from, text.size())));
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  if (U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) {
    return false;
  }
  if (match) {
    fill_match(*m, u, match);
    // The offsets count from the cut and are moved back to the whole text: searching "éab" for "b"
    // from byte 2 finds 1, which becomes 3.
    match->begin += from;
    match->end += from;
  }
  return true;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString u = to_icu(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  if (U_FAILURE(status)) {
    return out;
  }
  // Each find goes on behind the previous match, so matches do not overlap: "aa" occurs once in
  // "aaa". An error while matching ends the list, and the matches found before it are returned.
  while (m->find(status) && U_SUCCESS(status)) {
    RegexMatch match;
    fill_match(*m, u, &match);
    out.push_back(std::move(match));
  }
  return out;
}

} // namespace quillet::util
