#pragma once
// Naming profiles: the fields a model extracts for one kind of file, their
// vocabularies, the prompts, the output grammar and the reply parser.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::naming {

// The value of a field that cannot be told; dropped when a name is built.
inline constexpr const char* UNKNOWN = "unknown";

inline constexpr const char* AUTO_PROFILE_NAME = "auto";

// Router word → profile name, in router order.
extern const std::vector<std::pair<std::string, std::string>> AUTO_ROUTES;
extern const char* const ROUTER_SYSTEM_PROMPT;
extern const char* const ROUTER_USER_PROMPT;
extern const char* const ROUTER_GRAMMAR;
// The router's reply as a JSON schema, for servers that take response_format
// instead of a grammar: {"kind": one of the router words}.
const nlohmann::ordered_json& router_schema();

// The longest free-text field value a grammar or schema lets a model write.
inline constexpr int FREE_TEXT_MAX_CHARS = 47;

// The grammar's rule for a free-text value: 1 to FREE_TEXT_MAX_CHARS
// characters, a letter or digit of any script first, then letters, digits and
// combining marks of any script, spaces and ' & . , : - (never a pipe or a line
// break). Built once.
const std::string& text_rule();
extern const std::vector<std::string> QUALITY_RULES;

// Lower-case ASCII letters and digits only: "T-Shirt" → "tshirt".
std::string normalized_form(const std::string& word);

// One field of a profile. Immutable once built; safe to share.
struct FieldSpec {
  std::string name;
  std::optional<std::vector<std::string>> allowed; // absent: a free-text field
  std::optional<std::string> hint;
  std::vector<std::pair<std::string, std::string>> aliases; // normalised form → allowed word
  std::set<std::string> omit_from_name;

  bool has_vocabulary() const { return allowed.has_value(); }

  // Maps a raw value onto the vocabulary: the value itself, the first word
  // with the same normalised form, the alias target, else "unknown". A free
  // field returns the value unchanged.
  std::string clamp(const std::string& value) const;
};

// Ordered map field name → value, one entry per field in field order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of `name` in `fields`, or empty text.
std::string field_value(const Fields& fields, const std::string& name);

// A naming profile. Immutable once built; shared between analysis threads
// without locks.
class Profile {
public:
  Profile(std::string name, std::string description, const std::string& role,
          std::vector<FieldSpec> fields, std::string template_text, std::string user_prompt,
          std::string example = {}, std::string demo_input = {}, std::string demo_reply = {});

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& system_prompt() const { return system_prompt_; }
  const std::string& user_prompt() const { return user_prompt_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }
  const std::string& template_text() const { return template_; }
  const std::string& example() const { return example_; }
  const std::string& prompt_example() const { return prompt_example_; }
  const std::string& demo_input() const { return demo_input_; }
  const std::string& demo_reply() const { return demo_reply_; }

  // The worked example as a prior user and assistant turn, or an empty list.
  nlohmann::json priming_messages() const;

  // The GBNF grammar of a valid reply.
  std::string gbnf_grammar() const;

  // The same reply as a JSON schema (for servers that take response_format
  // but no grammar): an object with one property per field in field order,
  // an enum of the vocabulary and "unknown" for a field with a vocabulary, a
  // string of 1 to FREE_TEXT_MAX_CHARS characters for a free field.
  nlohmann::ordered_json json_schema() const;

  // Fields from a model reply: the last line holding a pipe, split, trimmed,
  // lower-cased and clamped. A copied example gives "unknown" everywhere.
  // Values are lower case except vocabulary words and alias targets, which
  // keep the spelling the profile gives them.
  Fields parse_reply(const std::string& raw) const;

private:
  std::string name_;
  std::string description_;
  std::string system_prompt_;
  std::string user_prompt_;
  std::vector<FieldSpec> fields_;
  std::string template_;
  std::string example_;
  std::string prompt_example_;
  std::string demo_input_;
  std::string demo_reply_;
};

using ProfileMap = std::vector<std::pair<std::string, Profile>>;

// The built-in profiles in order: generic, product_catalog, document.
const ProfileMap& builtin_profiles();

// User profiles from `*.json` directly in `directory` (default
// ~/.corvane/profiles), in file-name order; a later file with the same name
// replaces an earlier one. A broken file is skipped with a warning naming it.
ProfileMap load_user_profiles(const std::optional<std::filesystem::path>& directory = std::nullopt);

// Built-ins merged with user profiles: a user profile named like a built-in
// takes the built-in's place. Reads the directory at every call.
ProfileMap get_profiles();

// The profile of that name in `profiles`, or nullptr.
const Profile* find_profile(const ProfileMap& profiles, const std::string& name);

} // namespace quillet::naming
