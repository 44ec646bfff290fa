/*
 * Builds file names from extracted fields and keeps them distinct. build_base_name fills the
 * profile's template and cleans it into a lower-case base, apply_format restyles that base,
 * add_date_stamp may put a date at one end, and unique_name adds the extension and, if needed, a
 * number. take_read_date alters the fields, so it affects just the names built from them
 * afterwards. Steps that edit words hide dates behind tokens first. TakenNames carries the names
 * in use from one unique_name call to the next.
 */
#include "core/naming/name_builder.h"

#include <algorithm>
#include <ctime>

#include "core/util/fs_ops.h"
#include "core/util/unicode.h"

namespace quillet::naming {

// Apart from "kebab", the form a base already has, each name is matched by a branch of
// apply_format.
const std::vector<std::string> NAME_FORMATS = {"kebab", "snake", "spaces", "camel", "pascal_snake"};

namespace {

const util::Regex& date_regex() {
  static const util::Regex re(DATE_PATTERN);
  return re;
}

// Dates are swapped for tokens while words are edited, so a date is never
// split, capitalised or de-duplicated. A token is made of private-use
// characters: no letter, no separator, and unique per match, so a date
// written twice stays twice.
struct ProtectedDates {
  std::string text;
  std::vector<std::string> dates;
};

// Writes the index in base 256, lowest digit first, between a start and an end mark: 0 is E000
// E100 E001, and 300 is E000 E12C E101 E001. The end mark keeps one token from being the beginning
// of another.
std::string date_token(std::size_t index) {
  std::string token;
  util::append_code_point(token, U'\uE000');
  do {
    util::append_code_point(token, static_cast<char32_t>(0xE100 + index % 256));
    index /= 256;
  } while (index > 0);
  util::append_code_point(token, U'\uE001');
  return token;
}

ProtectedDates protect_dates(const std::string& text) {
  ProtectedDates out;
  std::size_t pos = 0;
  for (const auto& m : date_regex().find_all(text)) {
    out.text.append(text, pos, m.begin - pos);
    // The token's number is the date's place in `dates`, so the token must be made before the date
    // is added.
    out.text += date_token(out.dates.size());
    out.dates.push_back(m.groups[0]);
    pos = m.end;
  }
  out.text.append(text, pos, std::string::npos);
  return out;
}

std::string restore_dates(std::string text, const std::vector<std::string>& dates) {
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const std::string token = date_token(i);
    // One search per date is enough, since each token is written into the text once.
    std::size_t at = text.find(token);
    if (at != std::string::npos) {
      text.replace(at, token.size(), dates[i]);
    }
  }
  return text;
}

// Both separators are ASCII and never occur inside a longer UTF-8 character, so the loops that use
// this can go byte by byte.
bool is_separator(char c) {
  return c == '-' || c == '_';
}

// Later copies of a word are dropped whatever their case, but words under three characters may
// repeat. The separators stay behind: "invoice-acme-invoice" becomes "invoice-acme-", which is why
// build_base_name collapses separators afterwards.
std::string remove_repeated_words(const std::string& text) {
  ProtectedDates p = protect_dates(text);
  std::set<std::string> seen;
  std::string out;
  std::string piece;
  auto flush = [&] {
    std::string key = util::to_lower(piece);
    if (util::length(piece) >= 3 && seen.count(key)) {
      piece.clear();
      return;
    }
    seen.insert(key);
    out += piece;
    piece.clear();
  };
  for (char c : p.text) {
    if (is_separator(c)) {
      flush();
      out.push_back(c);
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return restore_dates(out, p.dates);
}

// Runs of "-" and "_" shrink to their first character; both are stripped from the ends.
std::string collapse_separators(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (is_separator(c) && !out.empty() && is_separator(out.back())) {
      continue;
    }
    out.push_back(c);
  }
  std::size_t b = 0;
  std::size_t e = out.size();
  while (b < e && is_separator(out[b])) {
    ++b;
  }
  while (e > b && is_separator(out[e - 1])) {
    --e;
  }
  return out.substr(b, e - b);
}

std::string strip_char(const std::string& text, char c) {
  std::size_t b = text.find_first_not_of(c);
  if (b == std::string::npos) {
    return {};
  }
  std::size_t e = text.find_last_not_of(c);
  return text.substr(b, e - b + 1);
}

// Leading, trailing and doubled separators yield no empty pieces.
std::vector<std::string> split_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : text) {
    if (is_separator(c)) {
      if (!current.empty()) {
        pieces.push_back(std::move(current));
        current.clear();
      }
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) {
    pieces.push_back(std::move(current));
  }
  return pieces;
}

bool starts_with_letter(const std::string& piece) {
  std::u32string cps = util::to_code_points(piece);
  return !cps.empty() && util::is_letter(cps[0]);
}

std::string upper_first(const std::string& piece) {
  std::u32string cps = util::to_code_points(piece);
  if (cps.empty()) {
    return piece;
  }
  return util::to_upper(util::from_code_points(cps.substr(0, 1))) +
         util::from_code_points(std::u32string_view(cps).substr(1));
}

bool letters_only(const std::string& word) {
  std::u32string cps = util::to_code_points(word);
  if (cps.empty()) {
    return false;
  }
  for (char32_t c : cps) {
    if (!util::is_letter(c)) {
      return false;
    }
  }
  return true;
}

int current_local_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Reads code points through digit_value, so the digits need not be ASCII. There is no check for
// overflow; the callers pass four digits at most.
int number_from_digits(const std::string& digits) {
  int value = 0;
  for (char32_t c : util::to_code_points(digits)) {
    value = value * 10 + util::digit_value(c);
  }
  return value;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table; normalize_date checks it first.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

} // namespace

// Whatever is not kept becomes a hyphen, and hyphens in a row merge: "a & b" gives "a-b".
// Combining marks are kept so that a decomposed accent does not split its word. A hyphen can
// remain at either end.
std::string clean_chars(const std::string& text, bool keep_underscore) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : util::to_code_points(text)) {
    bool keep = c == U'-' || (keep_underscore && c == U'_') || util::is_letter(c) ||
                util::is_number(c) || util::is_mark(c);
    if (!keep) {
      c = U'-';
    }
    if (c == U'-' && !out.empty() && out.back() == '-') {
      continue;
    }
    util::append_code_point(out, c);
  }
  return out;
}

// Underscores in a value become hyphens too, so an underscore in a built base comes from the
// template. NFC runs after lower-casing, to compose whatever that step returns.
std::string slugify(const std::string& text) {
  return strip_char(clean_chars(util::nfc(util::to_lower(text)), false), '-');
}

std::string build_base_name(const Fields& fields, const Profile& profile, std::size_t max_len) {
  std::string rendered = profile.template_text();
  for (const auto& spec : profile.fields()) {
    std::string value = field_value(fields, spec.name);
    const std::string lowered = util::to_lower(value);
    // An unknown or omitted value empties its placeholder but leaves the template's separators:
    // "acme__rent" is reduced to "acme_rent" further down.
    if (lowered == UNKNOWN || spec.omit_from_name.count(lowered)) {
      value.clear();
    }
    const std::string placeholder = "{" + spec.name + "}";
    const std::string slug = slugify(value);
    // The search goes on behind the inserted slug, so inserted text is not scanned again and every
    // occurrence of the placeholder is filled.
    for (std::size_t at = rendered.find(placeholder); at != std::string::npos;
         at = rendered.find(placeholder, at + slug.size())) {
      rendered.replace(at, placeholder.size(), slug);
    }
  }
  // This second cleaning is for the template's own text; a placeholder without a field loses its
  // braces here.
  std::string base = clean_chars(util::nfc(util::to_lower(rendered)), true);
  base = collapse_separators(remove_repeated_words(base));
  if (base.empty()) {
    return FALLBACK_BASE;
  }
  // Counts characters, not bytes, and 0 means no limit. With a limit of 5 "acme-invoice" is cut to
  // "acme-", and the loop then removes the hyphen.
  if (max_len > 0 && util::length(base) > max_len) {
    base = util::take(base, max_len);
    while (!base.empty() && base.back() == '-') {
      base.pop_back();
    }
  }
  return base;
}

std::string apply_format(const std::string& base, const std::string& fmt) {
  if (fmt == "snake") {
    // With dates out of the way, every hyphen left in the text separates words and may be changed.
    ProtectedDates p = protect_dates(base);
    for (char& c : p.text) {
      if (c == '-') {
        c = '_';
      }
    }
    return restore_dates(p.text, p.dates);
  }
  if (fmt == "spaces") {
    ProtectedDates p = protect_dates(base);
    std::string spaced;
    for (char c : p.text) {
      spaced.push_back(is_separator(c) ? ' ' : c);
    }
    std::string out;
    std::string word;
    auto flush = [&] {
      if (word.empty()) {
        return;
      }
      if (!out.empty()) {
        out.push_back(' ');
      }
      // Words with a digit or a date token in them are not all letters and stay as they are:
      // "acme-a4_scan" becomes "Acme a4 Scan".
      out += letters_only(word) ? util::capitalize(word) : word;
      word.clear();
    };
    for (char32_t c : util::to_code_points(spaced)) {
      if (util::is_white_space(c)) {
        flush();
      } else {
        util::append_code_point(word, c);
      }
    }
    flush();
    return restore_dates(out, p.dates);
  }
  if (fmt == "camel" || fmt == "pascal_snake") {
    ProtectedDates p = protect_dates(base);
    std::vector<std::string> pieces = split_pieces(p.text);
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Camel leaves the first piece alone: "acme-invoice_42" becomes "acmeInvoice42", while
      // pascal_snake gives "Acme_Invoice_42".
      bool capitalise = (fmt == "pascal_snake" || i > 0) && starts_with_letter(pieces[i]);
      if (fmt == "pascal_snake" && i > 0) {
        out.push_back('_');
      }
      out += capitalise ? upper_first(pieces[i]) : pieces[i];
    }
    return restore_dates(out, p.dates);
  }
  return base; // kebab, and any unknown format
}

// Returns the trimmed value if it is a real date or month, else an empty string. Years run from
// 1900 to next year by the local clock.
std::string normalize_date(const std::string& value) {
  static const util::Regex re("(\\d{4})-(\\d{2})(?:-(\\d{2}))?");
  const std::string trimmed = util::trim(value);
  util::RegexMatch m;
  if (!re.full_match(trimmed, &m)) {
    return {};
  }
  int year = number_from_digits(m.groups[1]);
  int month = number_from_digits(m.groups[2]);
  if (year < 1900 || year > current_local_year() + 1 || month < 1 || month > 12) {
    return {};
  }
  if (!m.groups[3].empty()) {
    int day = number_from_digits(m.groups[3]);
    // Knows leap years: 2024-02-29 passes, 2023-02-29 does not.
    if (day < 1 || day > days_in_month(year, month)) {
      return {};
    }
    // This is the day Unix time zero falls on in UTC. It is refused although the calendar has it;
    // the month 1970-01 passes.
    if (trimmed == "1970-01-01") {
      return {};
    }
  }
  return trimmed;
}

// Tests the pattern alone; take_read_date asks normalize_date whether such a day exists.
bool looks_like_date(const std::string& value) {
  return date_regex().full_match(util::trim(value));
}

// Cuts at the last dot, so "a.tar.gz" gives "a.tar". A name whose one dot comes first, like
// ".profile", is kept whole.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Separators are optional, so "IMG_20240315_1200" gives 2024-03-15. A match that is no real date
// gives an empty string.
std::string date_from_filename(const std::string& stem) {
  static const util::Regex re("(19\\d{2}|20\\d{2})[-_. ]?(\\d{2})[-_. ]?(\\d{2})");
  util::RegexMatch m;
  if (!re.search(util::sanitize_utf8(stem), &m)) {
    return {};
  }
  return normalize_date(m.groups[1] + "-" + m.groups[2] + "-" + m.groups[3]);
}

std::string date_separator(const std::string& fmt) {
  if (fmt == "kebab") {
    return "-";
  }
  if (fmt == "snake" || fmt == "pascal_snake") {
    return "_";
  }
  if (fmt == "spaces") {
    return " ";
  }
  // Camel has no separator of its own and gets a hyphen, as does an unknown format.
  return "-";
}

std::string add_date_stamp(const std::string& base, const std::string& fmt, double when,
                           const std::string& mode, const std::string& stamp) {
  // A base that already contains a date is left alone, so no second one is added.
  if ((mode != "prefix" && mode != "suffix") || date_regex().search(base)) {
    return base;
  }
  // A given stamp wins over `when`, which is read as seconds since the epoch and shown in local
  // time.
  std::string text = stamp;
  if (text.empty()) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    text = buf;
  }
  const std::string sep = date_separator(fmt);
  return mode == "prefix" ? text + sep + base : base + sep + text;
}

// Separators and spaces are trimmed from the end after a cut, not from a text that already fits.
std::string cut_to_bytes(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::string cut = util::take_bytes(text, max_bytes);
  while (!cut.empty() && (is_separator(cut.back()) || cut.back() == ' ')) {
    cut.pop_back();
  }
  return cut;
}

namespace {

// The base cut so that base + tail fits the file system's limit on a name's
// bytes; a CJK character takes three bytes, so 120 characters can be 360.
std::string fit_base(const std::string& base, const std::string& tail) {
  // If the tail alone fills the limit, no cut of the base can help, so it is returned whole.
  if (tail.size() >= util::NAME_MAX_BYTES) {
    return base;
  }
  return cut_to_bytes(base, util::NAME_MAX_BYTES - tail.size());
}

} // namespace

void TakenNames::erase(const std::string& name) {
  // Logs real removals alone. Hints store positions in this log, so its entries must keep their
  // places.
  if (names_.erase(name) > 0) {
    erased_.push_back(name);
  }
}

// Tries the plain name, then "-2", "-3" and so on, ignoring letter case. With scan.pdf and
// scan-2.pdf taken, "scan" gets "scan-3.pdf" and the hint moves to 4. The result is entered in
// `taken`, so the next call already sees it.
std::string unique_name(const std::string& base, const std::string& ext, TakenNames& taken) {
  auto candidate_for = [&](int n) {
    // The base is fitted anew for each number, because a longer suffix leaves it fewer bytes:
    // "-10" needs one more than "-9".
    const std::string tail = n < 2 ? ext : "-" + std::to_string(n) + ext;
    return fit_base(base, tail) + tail;
  };
  std::string candidate = candidate_for(1);
  std::string lowered = util::to_lower(candidate);
  // The set is searched with the lower-cased name, so its entries must be lower-case too.
  if (taken.count(lowered) == 0) {
    taken.insert(std::move(lowered));
    return candidate;
  }
  // Numbers below the hint were taken when it was noted; of the names erased
  // since, those that are this base's suffixed names may be free again. Such
  // a name ends in "-N" and the extension, lower-cased: lowering never
  // changes the digits, the hyphen or, after a digit, the extension.
  const std::string key = base + '\0' + ext;
  // The NUL in the key keeps base "a" with extension "bc" apart from base "ab" with extension "c".
  TakenNames::Hint& hint = taken.hints_[key];
  int n = hint.next;
  const std::string lower_ext = util::to_lower(ext);
  // Goes through just the names erased since this base was last numbered, and stops once n is down
  // to 2, the lowest suffix.
  for (std::size_t i = hint.erased_seen; i < taken.erased_.size() && n > 2; ++i) {
    const std::string& gone = taken.erased_[i];
    if (gone.size() <= lower_ext.size() + 1 ||
        gone.compare(gone.size() - lower_ext.size(), lower_ext.size(), lower_ext) != 0) {
      continue;
    }
    const std::size_t digits_end = gone.size() - lower_ext.size();
    std::size_t digits = digits_end;
    while (digits > 0 && gone[digits - 1] >= '0' && gone[digits - 1] <= '9') {
      --digits;
    }
    // Requires a hyphen and a number without a leading zero; at most nine digits keep std::stoi
    // within int. In "scan-2.pdf" the digits start at 5 and end at 6, giving m = 2.
    if (digits == digits_end || digits == 0 || gone[digits - 1] != '-' || gone[digits] == '0' ||
        digits_end - digits > 9) {
      continue;
    }
    const int m = std::stoi(gone.substr(digits, digits_end - digits));
    // The name may have been taken again since it was erased. Rebuilding it from m proves it
    // belongs to this base, even where the base had to be cut.
    if (m >= 2 && m < n && taken.count(gone) == 0 && util::to_lower(candidate_for(m)) == gone) {
      n = m;
    }
  }
  for (;; ++n) {
    candidate = candidate_for(n);
    lowered = util::to_lower(candidate);
    if (taken.count(lowered) == 0) {
      break;
    }
  }
  taken.insert(std::move(lowered));
  // All erasures so far are now accounted for. If 2 and 4 were freed, this call takes 2 and notes
  // 3, and the next one walks from there to 4.
  hint = {n + 1, taken.erased_.size()};
  return candidate;
}

std::optional<std::string> unsafe_name_reason(std::string_view name) {
  if (name.empty()) {
    return "the name is empty";
  }
  // Tested ahead of the leading dot, so these two names get a reason of their own.
  if (name == "." || name == "..") {
    return "\u201c" + std::string(name) + "\u201d is not a file name";
  }
  if (name.find('/') != std::string_view::npos) {
    return "the name contains \u201c/\u201d, which would move the file to another folder";
  }
  if (name.find('\0') != std::string_view::npos) {
    return "the name contains a NUL character";
  }
  if (name.front() == '.') {
    return "the name begins with \u201c.\u201d, which would hide the file";
  }
  if (name.size() > util::NAME_MAX_BYTES) {
    return "the name is " + std::to_string(name.size()) + " bytes long, more than the " +
           std::to_string(util::NAME_MAX_BYTES) + " a file name may have";
  }
  return std::nullopt;
}

void safe_rename(const std::filesystem::path& src, const std::filesystem::path& dst,
                 const util::TemporaryNote& on_temporary) {
  util::rename_no_replace(src, dst, on_temporary);
}

// Takes a valid date out of the fields and returns it in the form add_date_stamp accepts as
// `stamp`. The field becomes UNKNOWN, so build_base_name does not write the same date again.
std::string take_read_date(Fields& fields, const Profile& profile, const std::string& mode) {
  const bool has_date = std::any_of(profile.fields().begin(), profile.fields().end(),
                                    [](const FieldSpec& f) { return f.name == "date"; });
  if (!has_date) {
    return {};
  }
  // Changes the first "date" entry, or adds one if there is none.
  const auto set = [&fields](const std::string& value) {
    for (auto& [k, v] : fields) {
      if (k == "date") {
        v = value;
        return;
      }
    }
    fields.emplace_back("date", value);
  };
  const std::string date = util::trim(field_value(fields, "date"));
  // Text that is not shaped like a date stays in the field.
  if (!looks_like_date(date)) {
    return {};
  }
  // Shaped like a date but not a possible one: it is blanked in every mode, so it cannot reach a
  // name.
  if (normalize_date(date).empty()) {
    set(UNKNOWN);
    return {};
  }
  // Without stamping, a valid date stays in the fields for the template to use.
  if (mode == "none") {
    return {};
  }
  set(UNKNOWN);
  return slugify(date);
}

} // namespace quillet::naming
