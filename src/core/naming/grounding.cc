// Grounding compares in one folded form: the text and the value are case
// folded, their accents stripped and everything but letters and digits made
// a blank, so "ACME Corp." in a letter grounds "acme corp" and "Müller"
// grounds "muller". Dates are read out of the folded text's words: "15.03.2024"
// is folded to "15 03 2024", "15. März 2024" to "15 marz 2024".

#include "core/naming/grounding.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/util/unicode.h"

namespace quillet::naming {

// The header's extern declaration gives this const external linkage. The codes must match the keys
// of month_words(), since a code without an entry there is skipped.
const std::vector<std::string> DATE_LANGUAGES = {"en", "de", "fr", "es", "pt", "it", "nl"};

namespace {

// Month names and abbreviations in their folded form, by language; index 0
// is January.
const std::map<std::string, std::vector<std::vector<std::string>>>& month_words() {
  // A month's number is its position plus one, so every language needs its twelve rows in calendar
  // order. New words must be entered as grounding_form would write them, "marz" and "aout", or
  // they will not match the folded text.
  static const std::map<std::string, std::vector<std::vector<std::string>>> words = {
      {"en",
       {{"january", "jan"},
        {"february", "feb"},
        {"march", "mar"},
        {"april", "apr"},
        {"may"},
        {"june", "jun"},
        {"july", "jul"},
        {"august", "aug"},
        {"september", "sep", "sept"},
        {"october", "oct"},
        {"november", "nov"},
        {"december", "dec"}}},
      {"de",
       {{"januar", "janner", "jan"},
        {"februar", "feber", "feb"},
        {"marz", "mar", "mrz"},
        {"april", "apr"},
        {"mai"},
        {"juni", "jun"},
        {"juli", "jul"},
        {"august", "aug"},
        {"september", "sep", "sept"},
        {"oktober", "okt"},
        {"november", "nov"},
        {"dezember", "dez"}}},
      {"fr",
       {{"janvier", "janv", "jan"},
        {"fevrier", "fevr", "fev"},
        {"mars"},
        {"avril", "avr"},
        {"mai"},
        {"juin"},
        {"juillet", "juil"},
        {"aout"},
        {"septembre", "sept", "sep"},
        {"octobre", "oct"},
        {"novembre", "nov"},
        {"decembre", "dec"}}},
      {"es",
       {{"enero", "ene"},
        {"febrero", "feb"},
        {"marzo", "mar"},
        {"abril", "abr"},
        {"mayo", "may"},
        {"junio", "jun"},
        {"julio", "jul"},
        {"agosto", "ago"},
        {"septiembre", "setiembre", "sept", "sep"},
        {"octubre", "oct"},
        {"noviembre", "nov"},
        {"diciembre", "dic"}}},
      {"pt",
       {{"janeiro", "jan"},
        {"fevereiro", "fev"},
        {"marco", "mar"},
        {"abril", "abr"},
        {"maio", "mai"},
        {"junho", "jun"},
        {"julho", "jul"},
        {"agosto", "ago"},
        {"setembro", "set"},
        {"outubro", "out"},
        {"novembro", "nov"},
        {"dezembro", "dez"}}},
      {"it",
       {{"gennaio", "gen"},
        {"febbraio", "feb"},
        {"marzo", "mar"},
        {"aprile", "apr"},
        {"maggio", "mag"},
        {"giugno", "giu"},
        {"luglio", "lug"},
        {"agosto", "ago"},
        {"settembre", "set"},
        {"ottobre", "ott"},
        {"novembre", "nov"},
        {"dicembre", "dic"}}},
      {"nl",
       {{"januari", "jan"},
        {"februari", "feb"},
        {"maart", "mrt"},
        {"april", "apr"},
        {"mei"},
        {"juni", "jun"},
        {"juli", "jul"},
        {"augustus", "aug"},
        {"september", "sep", "sept"},
        {"oktober", "okt"},
        {"november", "nov"},
        {"december", "dec"}}},
  };
  return words;
}

// The words that may stand between a day, its month and its year:
// "15 de marzo de 2024", "1 del 2024".
bool is_date_joiner(const std::string& word) {
  return word == "de" || word == "del" || word == "of" || word == "the";
}

// Splitting on the plain blank is enough, because grounding_form writes no other separator. Going
// byte by byte is fine for UTF-8, where no byte of a longer character equals a blank.
std::vector<std::string> words_of(const std::string& folded) {
  std::vector<std::string> words;
  std::string word;
  for (char c : folded) {
    if (c == ' ') {
      if (!word.empty()) {
        words.push_back(std::move(word));
      }
      // The word may just have been moved from; clearing it gives it a known state again.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

// An empty word does not count as digits, so a read past the last word fails here.
bool all_digits(const std::string& word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of at most `max_digits` digits, or nullopt.
std::optional<int> number(const std::string& word, std::size_t max_digits) {
  // The limit on length also keeps std::stoi within range.
  if (!all_digits(word) || word.size() > max_digits) {
    return std::nullopt;
  }
  return std::stoi(word);
}

// A day of the month, also written as an ordinal: "15th", "1st", "1er", "1o".
std::optional<int> day_of(const std::string& word) {
  // Counts the leading digits and lets the rest be a known ordinal ending: "15th" splits into 15
  // and "th". "150" has too many digits, and "15x" an ending that is not listed.
  std::size_t digits = 0;
  while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 2) {
    return std::nullopt;
  }
  static const std::set<std::string> suffixes = {"", "st", "nd", "rd", "th", "er", "o", "a", "e"};
  if (!suffixes.count(word.substr(digits))) {
    return std::nullopt;
  }
  const int day = std::stoi(word.substr(0, digits));
  return day >= 1 && day <= 31 ? std::optional<int>(day) : std::nullopt;
}

std::optional<int> month_number(const std::string& word) {
  const auto m = number(word, 2);
  return m && *m >= 1 && *m <= 12 ? m : std::nullopt;
}

// A year of four digits, or of two (00–69 in this century, 70–99 in the last).
std::optional<int> year_of(const std::string& word, bool two_digits_too) {
  // The range keeps other four-digit numbers, such as 4711, from passing as years. Two digits are
  // accepted just where the caller asks: "24" becomes 2024 and "85" becomes 1985.
  if (word.size() == 4) {
    const auto y = number(word, 4);
    return y && *y >= 1900 && *y <= 2099 ? y : std::nullopt;
  }
  if (two_digits_too && word.size() == 2) {
    const auto y = number(word, 2);
    return y ? std::optional<int>(*y < 70 ? 2000 + *y : 1900 + *y) : std::nullopt;
  }
  return std::nullopt;
}

std::string two(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

// Every date, month and year written in the words, as YYYY-MM-DD, YYYY-MM
// and YYYY.
class WrittenDates {
public:
  // Collects the month words of the requested languages, then tries to read a date starting at
  // each word. Readings may overlap; the set takes care of duplicates.
  WrittenDates(const std::vector<std::string>& words, const std::vector<std::string>& languages)
      : words_(words) {
    bool english = false;
    for (const auto& language : languages) {
      // English changes more than the month names: it also lets read_at take month before day in
      // numeric dates.
      english = english || language == "en";
      const auto found = month_words().find(language);
      if (found == month_words().end()) {
        continue;
      }
      for (std::size_t m = 0; m < found->second.size(); ++m) {
        for (const auto& word : found->second[m]) {
          // Several languages may add the same word, and a lookup may return either entry. This
          // works because a shared word has one number everywhere, as "mai" is 5 in German, French
          // and Portuguese. A new word must keep to that.
          months_.emplace(word, static_cast<int>(m) + 1);
        }
      }
    }
    for (std::size_t i = 0; i < words_.size(); ++i) {
      read_at(i, english);
    }
  }

  bool holds(const std::string& date) const { return found_.count(date) > 0; }

private:
  // Past the end this gives an empty word, which the year, month and day readers all reject.
  // read_at can therefore look ahead without checking bounds.
  const std::string& at(std::size_t i) const {
    static const std::string none;
    return i < words_.size() ? words_[i] : none;
  }

  std::optional<int> month_word(const std::string& word) const {
    const auto it = months_.find(word);
    return it == months_.end() ? std::nullopt : std::optional<int>(it->second);
  }

  // The index after the joiners from `i`.
  std::size_t skip_joiners(std::size_t i) const {
    while (i < words_.size() && is_date_joiner(words_[i])) {
      ++i;
    }
    return i;
  }

  // Stores the coarser forms as well: 15 March 2024 adds "2024", "2024-03" and "2024-03-15", so a
  // field that holds just the month is still found. Zero stands for a missing month or day.
  void add(int year, int month, int day) {
    found_.insert(std::to_string(year));
    if (month > 0) {
      found_.insert(std::to_string(year) + "-" + two(month));
      if (day > 0) {
        found_.insert(std::to_string(year) + "-" + two(month) + "-" + two(day));
      }
    }
  }

  // The word at `i` decides the branch: a four-digit year, a day, or a month name. Ambiguous dates
  // keep each reading: with English on, "03 04 2024" adds both 2024-04-03 and 2024-03-04, and
  // either value counts as written.
  void read_at(std::size_t i, bool english) {
    const std::string& w = at(i);
    if (auto y = year_of(w, false)) {
      // 2024-03-15, 2024/03, and a year on its own.
      add(*y, 0, 0);
      if (auto m = month_number(at(i + 1))) {
        const auto d = number(at(i + 2), 2);
        // A third word that is no day still leaves the month: "2024 03 99" adds 2024-03.
        add(*y, *m, d && *d >= 1 && *d <= 31 ? *d : 0);
      }
      return;
    }
    if (auto d = day_of(w)) {
      // 15.03.2024, 15/03/24, and in English also 03/15/2024.
      if (auto y = year_of(at(i + 2), true)) {
        if (auto m = month_number(at(i + 1))) {
          add(*y, *m, *d);
        }
        // The month-first reading: in "03 15 2024" the second word is no month, so the reading
        // above adds nothing and this one gives 2024-03-15.
        const auto first = month_number(w);
        const auto second = day_of(at(i + 1));
        if (english && first && second) {
          add(*y, *first, *second);
        }
      }
      // 15 March 2024, 15. März 2024, 15 de marzo de 2024.
      const std::size_t at_month = skip_joiners(i + 1);
      // In "15 de marzo de 2024" the joiners at 1 and 3 are skipped, so the month is read at 2 and
      // the year at 4. Here the year needs four digits.
      if (auto m = month_word(at(at_month))) {
        if (auto y = year_of(at(skip_joiners(at_month + 1)), false)) {
          add(*y, *m, *d);
        }
      }
      // 03/2024.
      if (auto m = month_number(w)) {
        // Month and year alone, without a day. In "15 03 2024" this is also reached from the
        // second word and adds nothing new.
        if (auto y = year_of(at(i + 1), false)) {
          add(*y, *m, 0);
        }
      }
      return;
    }
    if (auto m = month_word(w)) {
      // March 15, 2024; March 2024; marzo de 2024.
      if (auto d = day_of(at(i + 1))) {
        if (auto y = year_of(at(skip_joiners(i + 2)), false)) {
          add(*y, *m, *d);
        }
      }
      // Tried even after a day was looked for. In "march 15 2024" the next word is no four-digit
      // year, so nothing is added here.
      if (auto y = year_of(at(skip_joiners(i + 1)), false)) {
        add(*y, *m, 0);
      }
    }
  }

  // A reference, not a copy: ground_date and ground_fields hold the TextWords that owns the list
  // for as long as they use this object.
  const std::vector<std::string>& words_;
  std::multimap<std::string, int> months_;
  std::set<std::string> found_;
};

bool is_unknown(const std::string& value) {
  const std::string v = util::to_lower(util::trim(value));
  return v.empty() || v == UNKNOWN;
}

// Checks the shape, not the calendar: "2024-13" passes here and then fails because no reading
// stores a month 13. The length is tested first, so the fixed positions exist.
bool date_shaped(const std::string& value) {
  const std::string v = util::trim(value);
  auto digits = [&](std::size_t from, std::size_t count) {
    return all_digits(v.substr(from, count)) && v.substr(from, count).size() == count;
  };
  if (v.size() == 4) {
    return digits(0, 4);
  }
  if (v.size() == 7) {
    return digits(0, 4) && v[4] == '-' && digits(5, 2);
  }
  if (v.size() == 10) {
    return digits(0, 4) && v[4] == '-' && digits(5, 2) && v[7] == '-' && digits(8, 2);
  }
  return false;
}

std::string not_found(const std::string& value) {
  return "\u201c" + value + "\u201d does not appear in the file";
}

} // namespace

// Starting with `blank` set drops leading separators, and a run of them adds one blank. "Nr.
// 7/24!" becomes "nr 7 24", with the last blank removed at the end.
std::string grounding_form(const std::string& text) {
  const std::u32string folded =
      util::to_code_points(util::strip_accents(util::case_fold(util::nfc(text))));
  std::string out;
  bool blank = true;
  for (char32_t c : folded) {
    if (util::is_letter(c) || util::is_number(c)) {
      util::append_code_point(out, c);
      blank = false;
    } else if (!blank) {
      out += ' ';
      blank = true;
    }
  }
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

namespace {

// The text's words, folded once for all of a file's fields.
struct TextWords {
  explicit TextWords(const std::string& text)
      : words(words_of(grounding_form(text))), set(words.begin(), words.end()) {}
  // Must stay declared before `set`: members are initialised in declaration order, and the set is
  // built from this list. The list keeps the word order that dates and joined words need, while
  // the set answers exact lookups.
  std::vector<std::string> words;
  std::set<std::string> set;
};

// Looks for each word of the value on its own, so neither their order nor their distance in the
// text matters. If that fails for a one-word value, neighbouring words of the text are joined and
// compared.
FieldGrounding free_field_in(const std::string& field, const std::string& value,
                             const TextWords& text) {
  FieldGrounding out{field, util::trim(value), false, ""};
  const std::vector<std::string> wanted = words_of(grounding_form(value));
  const std::vector<std::string>& words = text.words;
  auto found = [&](const std::string& w) {
    if (text.set.count(w)) {
      return true;
    }
    // Counted in letters, not bytes: a short word's prefix matches too much.
    if (util::length(w) < 4) {
      return false;
    }
    // rfind from position 0 can match at the start and nowhere else, which makes it a prefix test.
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& t) { return t.rfind(w, 0) == 0; });
  };
  // The empty check is needed because all_of is true for an empty list: a value of punctuation
  // alone would otherwise count as found.
  out.grounded = !wanted.empty() && std::all_of(wanted.begin(), wanted.end(), found);
  if (!out.grounded && wanted.size() == 1) {
    // Written without its blanks by the model: "acmecorp" for "ACME Corp".
    for (std::size_t j = 0; j < words.size() && !out.grounded; ++j) {
      std::string joined;
      // Joins until the value's length is reached. For "acmecorp", 8 bytes, "acme" gives 4 and
      // "corp" makes 8, an exact match. Joins that overshoot compare unequal, and the next start
      // is tried.
      for (std::size_t k = j; k < words.size() && joined.size() < wanted[0].size(); ++k) {
        joined += words[k];
      }
      out.grounded = joined == wanted[0];
    }
  }
  if (!out.grounded) {
    out.reason = not_found(out.value);
  }
  return out;
}

FieldGrounding date_in(const std::string& field, const std::string& value,
                       const WrittenDates& dates) {
  FieldGrounding out{field, util::trim(value), false, ""};
  // A value in another shape is not grounded, even if its words are in the text.
  out.grounded = date_shaped(out.value) && dates.holds(out.value);
  if (!out.grounded) {
    out.reason = "The date " + out.value + " does not appear in the file";
  }
  return out;
}

} // namespace

FieldGrounding ground_free_field(const std::string& field, const std::string& value,
                                 const std::string& text) {
  return free_field_in(field, value, TextWords(text));
}

FieldGrounding ground_date(const std::string& field, const std::string& value,
                           const std::string& text, const std::vector<std::string>& languages) {
  const TextWords words(text);
  // The temporary WrittenDates refers to `words`, which outlives the call.
  return date_in(field, value, WrittenDates(words.words, languages));
}

std::vector<FieldGrounding> ground_fields(const Profile& profile, const Fields& fields,
                                          const std::string& text,
                                          const std::vector<std::string>& languages) {
  std::vector<FieldGrounding> out;
  if (util::trim(text).empty()) {
    return out;
  }
  const TextWords words(text);
  // Built when the first date-shaped value turns up, so files without one skip the reading of
  // dates.
  std::optional<WrittenDates> dates;
  for (const FieldSpec& spec : profile.fields()) {
    const std::string value = field_value(fields, spec.name);
    if (is_unknown(value)) {
      continue;
    }
    // A "date" field whose value has another shape, such as "spring 2024", is checked word by word
    // below if it has no vocabulary.
    if (spec.name == "date" && date_shaped(value)) {
      if (!dates) {
        dates.emplace(words.words, languages);
      }
      out.push_back(date_in(spec.name, value, *dates));
    } else if (!spec.has_vocabulary()) {
      out.push_back(free_field_in(spec.name, value, words));
    }
  }
  return out;
}

} // namespace quillet::naming
