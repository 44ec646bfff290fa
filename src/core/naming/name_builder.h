#pragma once
// Turns extracted fields into a safe, formatted, dated, unique file name, and
// renames files without ever replacing a different one.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/naming/profiles.h"
#include "core/util/fs_ops.h"

namespace quillet::naming {

inline constexpr const char* FALLBACK_BASE = "unidentified-item";
extern const std::vector<std::string> NAME_FORMATS; // kebab, snake, spaces, camel, pascal_snake

// Date expression (no word boundaries; \d is any Nd digit).
inline constexpr const char* DATE_PATTERN = "\\d{4}-\\d{2}-\\d{2}|\\d{4}-\\d{2}";

// Keeps "-", letters, numbers and marks of any script (and "_" when
// `keep_underscore`); everything else becomes "-", and runs of "-" collapse.
std::string clean_chars(const std::string& text, bool keep_underscore);

// Lower-cased, NFC, cleaned (underscores become hyphens), hyphens stripped.
std::string slugify(const std::string& text);

// Renders the profile's template into the canonical lower-case base name.
std::string build_base_name(const Fields& fields, const Profile& profile,
                            std::size_t max_len = 120);

// Converts a base name into a name format; dates keep their hyphens.
std::string apply_format(const std::string& base, const std::string& fmt);

// The trimmed value when it is a plausible YYYY-MM or YYYY-MM-DD date, else "".
std::string normalize_date(const std::string& value);

// True when the trimmed value is exactly YYYY-MM-DD or YYYY-MM in shape.
bool looks_like_date(const std::string& value);

// A file name less its extension: everything before the last dot, or the
// whole name when it has no dot or only a leading one (".notes"). Learning a
// correction and suggesting it both read stems this way.
std::string stem_of(const std::string& name);

// The first date written in a file stem (IMG_20240315…) as YYYY-MM-DD, or "".
std::string date_from_filename(const std::string& stem);

// The format's date-stamp separator.
std::string date_separator(const std::string& fmt);

// Adds a date stamp (`stamp`, or `when` as local %Y-%m-%d) before or after the
// base; `mode` "prefix" or "suffix", anything else leaves the base alone, and
// so does a base that already holds a date.
std::string add_date_stamp(const std::string& base, const std::string& fmt, double when,
                           const std::string& mode, const std::string& stamp = {});

// The date the model read into the profile's "date" field, slugified, taken
// out of `fields` (set to UNKNOWN) when a date stamp is asked for (`mode` not
// "none"): the stamp places it, so that a name never carries it twice. A
// value shaped like a date but impossible (2024-13-45) is dropped too. ""
// when the profile has no date field or the model read none.
std::string take_read_date(Fields& fields, const Profile& profile, const std::string& mode);

class TakenNames;

// base+ext, or base-N+ext (N from 2) when that is taken, compared without
// letter case; records the result in `taken`. The base is cut (at a
// grapheme boundary, trailing "-" and spaces dropped) so that the whole name,
// suffix and extension included, fits util::NAME_MAX_BYTES of UTF-8.
std::string unique_name(const std::string& base, const std::string& ext, TakenNames& taken);

// Names already handed out in one folder, lower-cased, and what unique_name
// has learnt about them: for each base, the number below which every
// suffixed name was taken. A folder of many files that would share one name
// then costs a probe or two per file, not one per earlier file.
class TakenNames {
public:
  TakenNames() = default;
  TakenNames(std::initializer_list<std::string> names) : names_(names) {}

  std::size_t count(const std::string& name) const { return names_.count(name); }
  void insert(std::string name) { names_.insert(std::move(name)); }
  void erase(const std::string& name);
  std::set<std::string>::const_iterator begin() const { return names_.begin(); }
  std::set<std::string>::const_iterator end() const { return names_.end(); }

private:
  friend std::string unique_name(const std::string& base, const std::string& ext,
                                 TakenNames& taken);
  struct Hint {
    int next = 2;                // every base-N+ext with 2 <= N < next was taken…
    std::size_t erased_seen = 0; // …as of this many erasures
  };
  std::set<std::string> names_;
  std::vector<std::string> erased_;   // names erased while present, in order
  std::map<std::string, Hint> hints_; // by base + NUL + ext
};

// The text cut to at most `max_bytes` bytes of UTF-8 at a grapheme boundary,
// with "-", "_" and spaces left dangling at the cut dropped; unchanged when it fits.
std::string cut_to_bytes(const std::string& text, std::size_t max_bytes);

// Why `name` cannot be used as a file name in a folder, or nullopt when it is
// exactly one ordinary path component: not empty, "." or "..", without "/" or
// NUL, not hidden (a leading "."), at most util::NAME_MAX_BYTES bytes.
std::optional<std::string> unsafe_name_reason(std::string_view name);

// Renames or moves `src` to `dst` without ever replacing a different file:
// an atomic no-replace rename, the same-object case (a case-only rename on a
// case-insensitive volume) allowed, and a copy-then-delete move across
// devices that never leaves a partial target. Throws util::FileExistsError
// ("refusing to overwrite existing file: {name}") or util::OsError.
// `on_temporary` learns the hidden copy's path of a move across devices
// before data is written to it (util::rename_no_replace).
void safe_rename(const std::filesystem::path& src, const std::filesystem::path& dst,
                 const util::TemporaryNote& on_temporary = {});

} // namespace quillet::naming
