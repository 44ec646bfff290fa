#pragma once
// Grounding: whether the fields a model read in a file can be found in the
// file's own text. A field the model made up, or read from another file, is
// the confident wrong name users cannot see coming; one whose words are not
// in the text is marked for a second look before it is applied.

#include <string>
#include <vector>

#include "core/naming/profiles.h"

namespace quillet::naming {

// The languages whose written dates are recognised ("15. März 2024" in
// German, "15 mars 2024" in French): en, de, fr, es, pt, it, nl.
extern const std::vector<std::string> DATE_LANGUAGES;

// What the check found for one field.
struct FieldGrounding {
  std::string field;
  std::string value; // as the model gave it, trimmed
  bool grounded = false;
  // Why it is not grounded, in the user's words ("“Acme Corp” does not
  // appear in the file"); "" when grounded.
  std::string reason;
};

// The text as grounding compares it: case folded, accents stripped, every
// run of characters other than letters and digits one blank.
std::string grounding_form(const std::string& text);

// Whether `value` of the free field `field` is found in `text`: every word
// of it appears there as a word (a word of four letters or more may also
// begin a longer one: "invoice" in "invoices", "rechnung" in
// "rechnungsnummer"), or the value written without blanks does.
FieldGrounding ground_free_field(const std::string& field, const std::string& value,
                                 const std::string& text);

// Whether the date `value` (YYYY-MM-DD, YYYY-MM or YYYY) is written in
// `text` in one of the common forms: ISO, d.m.yyyy, d/m/yyyy, m/d/yyyy,
// d-m-yy, "15 March 2024", "March 15, 2024", "15. März 2024", "15 de marzo
// de 2024", and for a month "March 2024" or "03/2024"; month names and their
// abbreviations in the `languages` given (codes of DATE_LANGUAGES).
FieldGrounding ground_date(const std::string& field, const std::string& value,
                           const std::string& text, const std::vector<std::string>& languages);

// Checks the free fields and the date of `fields` (by `profile`) against
// the file's `text`: one entry per field that holds a value, in field
// order. Fields with a vocabulary and unknown values are not checked.
// Empty `text` (a picture, a scan) checks nothing. Pure; thread-safe.
std::vector<FieldGrounding> ground_fields(const Profile& profile, const Fields& fields,
                                          const std::string& text,
                                          const std::vector<std::string>& languages);

} // namespace quillet::naming
