/*
 * Builds the naming profiles: the field lists, prompts and output constraints that turn a model's
 * one-line answer into named fields. A Profile generates its system prompt once, in its
 * constructor, and derives a GBNF grammar, a JSON schema and priming messages from the same field
 * list on request. parse_reply goes the other way, splitting the reply at "|" and clamping each
 * piece to its field's vocabulary, so field order ties prompt, grammar and parser together.
 * Built-in profiles are made once; profiles from JSON files are read on each get_profiles call and
 * replace built-ins of the same name. The router constants serve a separate step that sorts a file
 * into one of three words, each mapped to a built-in profile.
 */
#include "core/naming/profiles.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::naming {

using nlohmann::json;

// Each pair is a router word and the name of the profile it leads to, so the second half must
// match a name in make_builtins. router_schema takes its words from here, but ROUTER_SYSTEM_PROMPT
// and ROUTER_GRAMMAR spell them out by hand: a new route has to be added in all three places.
const std::vector<std::pair<std::string, std::string>> AUTO_ROUTES = {
    {"product", "product_catalog"},
    {"document", "document"},
    {"other", "generic"},
};

const char* const ROUTER_SYSTEM_PROMPT =
    "You are a file classifier. Look at the content and classify it.\n"
    "Reply with EXACTLY one word from this list:\n"
    "- product: a catalog or e-commerce style photo of a physical item for sale (clothing, shoes, "
    "accessories, furniture, gadgets), photographed on a plain studio background or modelled for a "
    "catalog. Detail shots of fabric, texture or patterns count when they are clearly "
    "merchandise.\n"
    "- document: a paper document \u2014 an invoice, receipt, bill, contract, letter, form, "
    "statement, or ticket \u2014 including a photo or scan of one.\n"
    "- other: everything else \u2014 screenshots and app or website windows (even text-heavy "
    "ones), personal photos of people, pets or places, snapshots, artwork, landscapes, diagrams. A "
    "photo of a person wearing clothes is 'other' unless it is clearly a catalog product shot.\n"
    "Reply with ONLY the single word. No punctuation, no extra words.";

const char* const ROUTER_USER_PROMPT = "Classify this file.";

const char* const ROUTER_GRAMMAR = "root ::= \"product\" | \"document\" | \"other\"";

// Built on the first call and shared afterwards, so callers hold a reference to one constant
// object. It reads AUTO_ROUTES, which is filled during this file's static initialization, so
// static initializers of other files must not call it.
const nlohmann::ordered_json& router_schema() {
  static const nlohmann::ordered_json schema = [] {
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (const auto& [word, target] : AUTO_ROUTES) {
      words.push_back(word);
    }
    nlohmann::ordered_json s;
    s["type"] = "object";
    // nlohmann reads a brace list of string-keyed pairs as an object, while the single string in
    // the braces for "required" becomes a one-element array. Both shapes are what JSON Schema
    // expects there.
    s["properties"]["kind"] = {{"type", "string"}, {"enum", words}};
    s["required"] = {"kind"};
    s["additionalProperties"] = false;
    return s;
  }();
  return schema;
}

namespace {

void append_class_char(std::string& out, char32_t cp) {
  if (cp < 0x80 && std::isalnum(static_cast<unsigned char>(cp))) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  // The longest escape is "\U", eight hex digits and the terminating NUL, 11 bytes in all.
  char buffer[16];
  if (cp <= 0xFFFF) {
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08X", static_cast<unsigned>(cp));
  }
  out += buffer;
}

// A GBNF character class of the letters and digits of every script (and
// their marks with `marks`), followed by `extra`; a "-" last in it is taken
// as itself.
std::string letter_class(util::WithMarks marks, const std::string& extra) {
  std::string out = "[";
  for (const auto& [first, last] : util::letter_digit_ranges(marks)) {
    append_class_char(out, first);
    // A range of one character is written alone; a longer one as first-last, so 'a' to 'z' gives
    // "a-z".
    if (last != first) {
      out += "-";
      append_class_char(out, last);
    }
  }
  return out + extra + "]";
}

} // namespace

// The grammar rule shared by free-text fields. The first character must be a letter or digit, so a
// value can't be blank or start with punctuation; up to FREE_TEXT_MAX_CHARS - 1 more may follow,
// which gives the same total as maxLength in json_schema. "|" is in neither class, so free text
// can't produce a false field separator. The "-" has to stay last in the extra characters to be
// taken literally.
const std::string& text_rule() {
  static const std::string rule = "text ::= " + letter_class(util::WithMarks::No, "") + " " +
                                  letter_class(util::WithMarks::Yes, " '&.,:-") + "{0," +
                                  std::to_string(FREE_TEXT_MAX_CHARS - 1) + "}";
  return rule;
}

// Inserted into each profile's system prompt by build_system_prompt. Because this vector is filled
// at static initialization, a Profile must not be constructed from another file's static
// initializer.
const std::vector<std::string> QUALITY_RULES = {
    "- Write every value in English",
    "- Use only what is actually visible in the file; if something is not shown, the field is "
    "unknown",
    "- Copy company names, people's names, brands and acronyms exactly as they are written",
    "- State what is there, not how good it looks",
    "- In the free-text fields, name the subject itself rather than the kind of file \u2014 "
    "'golden retriever' rather than 'photo of a dog'",
    "- Give the free-text fields different words from each other, so each one adds something new",
};

namespace {

const char* const DEFAULT_ROLE = "You are a file naming assistant.";
const char* const DEFAULT_USER_PROMPT = "Extract naming fields from this file.";

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

// Makes a sample reply from the field specs alone: the first allowed word, a date pattern when the
// hint mentions one, or the name in angle brackets. The document profile gives "YYYY-MM-DD |
// <sender> | invoice | <topic>". The order of an allowed list therefore shows in the prompt, and
// parse_reply uses the same text to recognize a copied example.
std::string build_prompt_example(const std::vector<FieldSpec>& fields) {
  std::vector<std::string> pieces;
  for (const auto& f : fields) {
    if (f.allowed && !f.allowed->empty()) {
      pieces.push_back(f.allowed->front());
    } else if (f.hint && f.hint->find("YYYY-MM-DD") != std::string::npos) {
      pieces.push_back("YYYY-MM-DD");
    } else {
      pieces.push_back("<" + f.name + ">");
    }
  }
  return join(pieces, " | ");
}

// Lays out the role, the format line, one rule per field, the common rules and the example. The
// format line joins the field names with " | " in list order, the order in which parse_reply
// assigns pieces. Hints are fitted into a sentence that ends ", or unknown", so they should read
// as phrases without a final full stop.
std::string build_system_prompt(const std::string& role, const std::vector<FieldSpec>& fields,
                                const std::string& prompt_example) {
  std::vector<std::string> lines;
  lines.push_back("Reply with EXACTLY one line in this format:");
  std::vector<std::string> names;
  for (const auto& f : fields) {
    names.push_back(f.name);
  }
  lines.push_back(join(names, " | "));
  lines.push_back("");
  lines.push_back("Rules:");
  for (const auto& f : fields) {
    if (f.allowed && !f.allowed->empty()) {
      lines.push_back("- " + f.name + ": one of " + join(*f.allowed, ", ") + ", or unknown");
    } else if (f.hint) {
      lines.push_back("- " + f.name + ": " + *f.hint + ", or unknown");
    } else {
      lines.push_back("- " + f.name + ": a short lowercase phrase (1-4 words), or unknown");
    }
  }
  lines.push_back("- Only write 'unknown' when a field is truly impossible to tell");
  lines.insert(lines.end(), QUALITY_RULES.begin(), QUALITY_RULES.end());
  lines.push_back("- Reply with ONLY the pipe-delimited line. No greetings, no extra words.");
  if (!prompt_example.empty()) {
    lines.push_back("");
    lines.push_back("Example reply:");
    lines.push_back(prompt_example);
  }
  return role + "\n" + join(lines, "\n");
}

// Makes a word fit inside a double-quoted grammar literal. It works through the original
// characters once, so a backslash added before a quote is not itself doubled: 5" becomes 5\".
std::string escape_grammar_word(const std::string& word) {
  std::string out;
  for (char c : word) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Flattens alias groups into single pairs: {"men", "man", "male"} with target "mens" becomes three
// entries. Targets should be among `words`, since clamp returns a target without checking it
// against the allowed list.
FieldSpec vocab(std::string name, std::vector<std::string> words,
                std::vector<std::pair<std::vector<std::string>, std::string>> alias_groups,
                std::set<std::string> omit = {}) {
  FieldSpec f;
  f.name = std::move(name);
  f.allowed = std::move(words);
  for (auto& [keys, target] : alias_groups) {
    for (auto& key : keys) {
      f.aliases.emplace_back(key, target);
    }
  }
  f.omit_from_name = std::move(omit);
  return f;
}

FieldSpec free_field(std::string name, std::string hint) {
  FieldSpec f;
  f.name = std::move(name);
  f.hint = std::move(hint);
  return f;
}

// The key given to emplace_back must equal the profile's own name, because put and find_profile
// look at the key alone. Entries keep the order in which they are added here.
ProfileMap make_builtins() {
  ProfileMap out;
  // Words in the last set of doctype, such as "photo", remain valid answers: clamp and the grammar
  // don't consult that set.
  out.emplace_back(
      "generic",
      Profile(
          "generic", "General-purpose descriptive names for any image or document",
          "You are a file naming assistant. Look at the content and extract fields for a "
          "filename.",
          {
              free_field("subject", "the main subject, 1-3 words; for a logo or anything "
                                    "carrying a brand wordmark, the subject is that brand name"),
              free_field("detail", "a distinguishing detail such as color, setting, action or "
                                   "style, 1-3 words"),
              vocab(
                  "doctype",
                  {"photo", "screenshot", "diagram", "chart", "logo", "artwork", "document",
                   "invoice", "receipt", "letter", "form", "report", "scan"},
                  {{{"picture", "image", "photograph", "snapshot", "selfie", "portrait"}, "photo"},
                   {{"screengrab", "screencapture"}, "screenshot"},
                   {{"graph", "plot", "infographic"}, "chart"},
                   {{"illustration", "drawing", "painting", "sketch", "art"}, "artwork"},
                   {{"flowchart", "schematic", "map"}, "diagram"},
                   {{"bill"}, "invoice"},
                   {{"doc", "paper", "text", "certificate"}, "document"}},
                  {"scan", "photo", "document"}),
          },
          "{subject}-{detail}-{doctype}", "Extract naming fields from this file.",
          "golden retriever | running on beach | photo"));
  // Aliases are written without spaces, hyphens or capitals because clamp compares them with a
  // normalized value: "Button-Down" is looked up as "buttondown" and yields "shirt". "T-Shirt"
  // needs no alias, as it normalizes to the allowed word "tshirt".
  out.emplace_back(
      "product_catalog",
      Profile(
          "product_catalog", "Apparel/product catalog images (your original TOVO use case)",
          "You are a clothing catalog classifier.",
          {
              vocab("gender", {"mens", "womens", "boys", "girls", "baby"},
                    {{{"men", "man", "male"}, "mens"},
                     {{"women", "woman", "female", "ladies"}, "womens"},
                     {{"boy"}, "boys"},
                     {{"girl"}, "girls"},
                     {{"infant", "toddler", "babies"}, "baby"}}),
              free_field("color", "the dominant color, one or two words"),
              vocab(
                  "category", {"shirt",   "tshirt",     "hoodie",      "jacket",    "pants",
                               "jeans",   "shorts",     "dress",       "skirt",     "socks",
                               "shoes",   "hat",        "accessories", "onesie",    "bodysuit",
                               "sweater", "sweatshirt", "vest",        "sleepwear", "swimwear"},
                  {{{"polo", "poloshirt", "blouse", "buttondown", "top"}, "shirt"},
                   {{"tee", "teeshirt"}, "tshirt"},
                   {{"trousers", "leggings", "joggers", "sweatpants", "chinos", "slacks"}, "pants"},
                   {{"sneakers", "trainers", "boots", "sandals", "slippers", "loafers"}, "shoes"},
                   {{"cap", "beanie"}, "hat"},
                   {{"cardigan", "pullover", "jumper"}, "sweater"},
                   {{"coat", "parka", "blazer", "windbreaker", "puffer"}, "jacket"},
                   {{"pajamas", "pyjamas", "nightgown", "robe"}, "sleepwear"},
                   {{"swimsuit", "bikini", "trunks"}, "swimwear"},
                   {{"romper"}, "onesie"},
                   {{"gown"}, "dress"},
                   {{"gloves", "scarf", "belt", "bag", "backpack", "purse"}, "accessories"},
                   {{"tights", "stockings"}, "socks"}}),
              vocab("material",
                    {"cotton", "denim", "polyester", "knit", "fleece", "leather", "wool", "mesh",
                     "nylon", "spandex", "ribbed", "corduroy", "terry"},
                    {{{"poly"}, "polyester"},
                     {{"lycra", "elastane"}, "spandex"},
                     {{"cashmere", "merino"}, "wool"},
                     {{"suede"}, "leather"},
                     {{"jersey", "knitted"}, "knit"},
                     {{"jean"}, "denim"}}),
              free_field("details", "the most distinctive feature (e.g. zip-up, striped, "
                                    "graphic print, v-neck), 1-3 words"),
          },
          "{gender}-{color}-{category}-{material}-{details}",
          "Extract attributes from this product photo.", "mens | navy | hoodie | fleece | zip-up"));
  // The only built-in with a demo input and reply, so the only one that yields priming messages.
  // The demo text prints no date, and its reply accordingly starts with "unknown", showing the
  // model that a missing date is to be admitted and not made up. The two strings must be changed
  // together.
  out.emplace_back(
      "document",
      Profile(
          "document", "Invoices, receipts, letters and other documents",
          "You are a document filing assistant. Identify what this document is.",
          {
              free_field("date",
                         "the document's main date in YYYY-MM-DD format (use YYYY-MM if the day "
                         "is not shown); expand a 2-digit year to four digits in the 2000s (a "
                         "year shown as 24 means 2024); prefer the issue date over due dates; use "
                         "ONLY a date actually printed on the document, and answer unknown if "
                         "none is clearly shown \u2014 never invent or guess one"),
              free_field("sender", "who issued or wrote the document \u2014 company or person "
                                   "name, 1-4 words, no addresses"),
              vocab("doctype",
                    {"invoice", "receipt",     "contract", "letter",       "statement", "report",
                     "form",    "certificate", "resume",   "manual",       "ticket",    "note",
                     "minutes", "memo",        "budget",   "presentation", "proposal",  "policy",
                     "email",   "agreement",   "quote"},
                    {{{"bill"}, "invoice"},
                     {{"cv"}, "resume"},
                     {{"coverletter"}, "letter"},
                     {{"estimate", "quotation"}, "quote"},
                     {{"guide", "instructions", "handbook"}, "manual"},
                     {{"deck", "slides"}, "presentation"},
                     {{"bankstatement", "paystub", "payslip"}, "statement"},
                     {{"diploma", "license"}, "certificate"},
                     {{"boardingpass"}, "ticket"},
                     {{"application"}, "form"}}),
              free_field("topic", "what the document is about, 2-4 words"),
          },
          "{date}_{sender}_{doctype}_{topic}", "Extract filing fields from this document.",
          "2026-03-14 | acme insurance | invoice | car policy renewal",
          "ACME INSURANCE\nInvoice\nAuto policy renewal premium",
          "unknown | acme insurance | invoice | car policy renewal"));
  return out;
}

// Reads one user profile file; throws std::runtime_error with the reason when
// the file is not a usable profile.
Profile read_user_profile(const std::filesystem::path& path) {
  // A profile is a few kilobytes; a huge, deeply nested or special file in the
  // folder is refused like any other unusable profile.
  json data = util::read_json_file<json>(path, util::JsonLimits{1u << 20});
  if (!data.is_object()) {
    throw std::runtime_error("not a JSON object");
  }
  // Reads one text member. Absent and null are treated alike: an error when required, otherwise
  // the fallback. A value of another type throws even for an optional member, so a mistyped file
  // is rejected instead of quietly getting defaults.
  auto text_member = [&](const char* key, const char* fallback, bool required) -> std::string {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) {
      if (required) {
        throw std::runtime_error(std::string("missing \"") + key + "\"");
      }
      return fallback;
    }
    if (!it->is_string()) {
      throw std::runtime_error(std::string("\"") + key + "\" is not text");
    }
    return it->get<std::string>();
  };
  std::string name = text_member("name", "", true);
  std::string template_text = text_member("template", "", true);
  auto fields_it = data.find("fields");
  if (fields_it == data.end() || !fields_it->is_array()) {
    throw std::runtime_error("missing \"fields\" list");
  }
  std::vector<FieldSpec> fields;
  for (const auto& item : *fields_it) {
    // The order of these tests matters: `item` is const, and nlohmann's const operator[] must not
    // be used with a key that isn't there.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
      throw std::runtime_error("a field has no \"name\"");
    }
    FieldSpec f;
    f.name = item["name"].get<std::string>();
    // Leaving "allowed" out, or setting it to null, makes a free-text field; a list makes a
    // vocabulary field, which clamp will restrict.
    if (auto a = item.find("allowed"); a != item.end() && !a->is_null()) {
      if (!a->is_array()) {
        throw std::runtime_error("\"allowed\" of " + f.name + " is not a list");
      }
      std::vector<std::string> words;
      for (const auto& w : *a) {
        if (!w.is_string()) {
          throw std::runtime_error("\"allowed\" of " + f.name + " holds a value that is not text");
        }
        words.push_back(w.get<std::string>());
      }
      f.allowed = std::move(words);
    }
    if (auto h = item.find("hint"); h != item.end() && !h->is_null()) {
      if (!h->is_string()) {
        throw std::runtime_error("\"hint\" of " + f.name + " is not text");
      }
      f.hint = h->get<std::string>();
    }
    if (auto al = item.find("aliases"); al != item.end() && !al->is_null()) {
      if (!al->is_object()) {
        throw std::runtime_error("\"aliases\" of " + f.name + " is not an object");
      }
      for (const auto& [key, target] : al->items()) {
        if (!target.is_string()) {
          throw std::runtime_error("an alias of " + f.name + " is not text");
        }
        f.aliases.emplace_back(key, target.get<std::string>());
      }
    }
    fields.push_back(std::move(f));
  }
  return Profile(name, text_member("description", "", false),
                 text_member("role", DEFAULT_ROLE, false), std::move(fields), template_text,
                 text_member("user_prompt", DEFAULT_USER_PROMPT, false),
                 text_member("example", "", false), text_member("demo_input", "", false),
                 text_member("demo_reply", "", false));
}

// Replaces the entry with this key where it stands, or appends a new one. An overriding profile
// thus keeps the position of the one it replaces, and a key added through here occurs once.
void put(ProfileMap& map, const std::string& name, Profile profile) {
  for (auto& [key, value] : map) {
    if (key == name) {
      value = std::move(profile);
      return;
    }
  }
  map.emplace_back(name, std::move(profile));
}

} // namespace

// Reduces text to ASCII letters and digits, lower-cased, so that spelling variants compare equal:
// "Zip-Up" and "zip up" both give "zipup". Bytes of non-ASCII characters are dropped, not
// transliterated, so text in another script can come out empty. The result is for comparison, not
// for display.
std::string normalized_form(const std::string& word) {
  std::string out;
  for (unsigned char c : word) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Maps a value onto the field's vocabulary, trying the strictest match first. The exact pass comes
// before the normalized one so that two allowed words differing only in punctuation stay distinct.
// A match returns the listed spelling, not the model's. Free-text fields pass through unchanged.
std::string FieldSpec::clamp(const std::string& value) const {
  if (!allowed) {
    return value;
  }
  for (const auto& word : *allowed) {
    if (word == value) {
      return word;
    }
  }
  const std::string key = normalized_form(value);
  for (const auto& word : *allowed) {
    if (normalized_form(word) == key) {
      return word;
    }
  }
  // The alias is compared as stored with the normalized value, so it must itself consist of
  // lower-case ASCII letters and digits to match. The first matching pair wins.
  for (const auto& [alias, target] : aliases) {
    if (alias == key) {
      return target;
    }
  }
  return UNKNOWN;
}

// Returns the first entry with this name. A missing field and an empty value both come back as "".
std::string field_value(const Fields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

// The body reads the member fields_, since the parameter `fields` has been moved from by then. The
// prompt example must be built first because the system prompt embeds it. `role` is not kept: it
// survives only inside the system prompt, and later changes to the fields would not reach either
// text.
Profile::Profile(std::string name, std::string description, const std::string& role,
                 std::vector<FieldSpec> fields, std::string template_text, std::string user_prompt,
                 std::string example, std::string demo_input, std::string demo_reply)
    : name_(std::move(name)), description_(std::move(description)),
      user_prompt_(std::move(user_prompt)), fields_(std::move(fields)),
      template_(std::move(template_text)), example_(std::move(example)),
      demo_input_(std::move(demo_input)), demo_reply_(std::move(demo_reply)) {
  prompt_example_ = build_prompt_example(fields_);
  system_prompt_ = build_system_prompt(role, fields_, prompt_example_);
}

// Gives a worked exchange, one user turn and one assistant turn, to place before the real request.
// Both demo texts are needed; with either one empty the result is an empty array, which a caller
// can append without a special case.
json Profile::priming_messages() const {
  json out = json::array();
  if (demo_input_.empty() || demo_reply_.empty()) {
    return out;
  }
  json part = {{"type", "text"}, {"text", user_prompt_ + "\n\nFile content:\n" + demo_input_}};
  out.push_back({{"role", "user"}, {"content", json::array({part})}});
  out.push_back({{"role", "assistant"}, {"content", demo_reply_}});
  return out;
}

// Builds a grammar that forces a single line with the fields in order. Rules are named f0, f1 and
// so on, because field names from user files may hold characters that a GBNF rule name can't. With
// three fields the root reads: root ::= f0 " | " f1 " | " f2.
std::string Profile::gbnf_grammar() const {
  std::vector<std::string> rule_names;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    rule_names.push_back("f" + std::to_string(i));
  }
  std::vector<std::string> lines;
  lines.push_back("root ::= " + join(rule_names, " \" | \" "));
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = fields_[i];
    if (f.allowed) {
      std::vector<std::string> words;
      for (const auto& w : *f.allowed) {
        words.push_back("\"" + escape_grammar_word(w) + "\"");
      }
      // Leaves the model a way out when no listed word fits. Unless the profile lists or aliases
      // that word itself, clamp turns it into UNKNOWN.
      words.push_back("\"unknown\"");
      lines.push_back(rule_names[i] + " ::= " + join(words, " | "));
    } else {
      lines.push_back(rule_names[i] + " ::= text");
    }
  }
  lines.push_back(text_rule());
  return join(lines, "\n");
}

// The JSON counterpart of gbnf_grammar, with the same vocabularies and length limit. ordered_json
// keeps properties in field order, where plain json would sort them by name. Every field is
// required, so a model that can't tell has to answer UNKNOWN instead of leaving the field out.
nlohmann::ordered_json Profile::json_schema() const {
  nlohmann::ordered_json schema;
  schema["type"] = "object";
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  for (const auto& f : fields_) {
    nlohmann::ordered_json property;
    property["type"] = "string";
    if (f.allowed) {
      nlohmann::ordered_json words = nlohmann::ordered_json::array();
      for (const auto& w : *f.allowed) {
        words.push_back(w);
      }
      words.push_back(UNKNOWN);
      property["enum"] = std::move(words);
    } else {
      property["minLength"] = 1;
      property["maxLength"] = FREE_TEXT_MAX_CHARS;
    }
    properties[f.name] = std::move(property);
    required.push_back(f.name);
  }
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

// Turns a raw reply into exactly one entry per field, in field order, whatever the model wrote.
// For the product profile, "Mens | Navy | Tee" gives mens, navy and tshirt, then UNKNOWN for
// material and details; pieces beyond the last field are ignored.
Fields Profile::parse_reply(const std::string& raw) const {
  const std::string trimmed = util::trim(util::sanitize_utf8(raw));
  std::string line = trimmed;
  // The last line with a "|" wins, so chatter before the answer is skipped. Without such a line
  // the whole trimmed reply is used, which lets a one-field profile work.
  for (const auto& candidate : util::split_lines(trimmed)) {
    if (candidate.find('|') != std::string::npos) {
      line = candidate;
    }
  }
  Fields out;
  // A reply that merely repeats the prompt example or the demo reply says nothing about the file,
  // so all fields become UNKNOWN. Comparing normalized forms also catches copies with other
  // spacing, case or brackets.
  const std::string line_key = normalized_form(line);
  for (const std::string* example : {&prompt_example_, &demo_reply_}) {
    // Only a real example can be copied: an empty text never matches.
    if (!example->empty() && normalized_form(*example) == line_key) {
      for (const auto& f : fields_) {
        out.emplace_back(f.name, UNKNOWN);
      }
      return out;
    }
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = line.find('|', start);
    // On the last piece `bar` is npos; the count is then still far larger than the text left, and
    // substr stops at the end of the line.
    pieces.push_back(util::to_lower(util::trim(line.substr(start, bar - start))));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 1;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // A missing piece and an empty one, as between the bars of "a | | c", both become UNKNOWN, so
    // no field is left blank.
    std::string value = i < pieces.size() ? pieces[i] : std::string(UNKNOWN);
    out.emplace_back(fields_[i].name,
                     value.empty() ? std::string(UNKNOWN) : fields_[i].clamp(value));
  }
  return out;
}

const ProfileMap& builtin_profiles() {
  static const ProfileMap profiles = make_builtins();
  return profiles;
}

// Reads the profiles from `directory`, or from the configured folder when none is given. A missing
// or unreadable folder gives an empty map, not an error.
ProfileMap load_user_profiles(const std::optional<std::filesystem::path>& directory) {
  const std::filesystem::path dir = directory ? *directory : config::user_profile_dir();
  ProfileMap out;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return out;
  }
  std::vector<std::filesystem::path> files;
  // The error_code overloads keep a file system error from throwing; a failed step ends the scan
  // with the files found so far. An error from is_regular_file only skips that entry, because
  // increment resets `ec` before the loop tests it again.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    const std::string file_name = p.filename().string();
    if (p.extension() == ".json" && file_name[0] != '.' && it->is_regular_file(ec)) {
      files.push_back(p);
    }
  }
  // Directory order is unspecified, so sorting makes the result repeatable. If a.json and b.json
  // define the same profile name, b.json wins, since put lets the later one replace the earlier.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const auto& path : files) {
    // Each file has its own try block, so a broken one is logged and skipped while the others
    // still load. Nothing reaches `out` until the file has been read in full.
    try {
      Profile profile = read_user_profile(path);
      // Copied before the profile is moved into put, which still needs the name as its key.
      std::string name = profile.name();
      put(out, name, std::move(profile));
    } catch (const std::exception& e) {
      util::logger("naming")->warn("profiles: skipping broken profile file {}: {}", path.string(),
                                   e.what());
    }
  }
  return out;
}

// Starts from a copy of the built-ins, so overriding one never alters the shared map. The user
// folder is read again on each call, which picks up edited files but costs disk access; keep the
// result when several lookups are needed.
ProfileMap get_profiles() {
  ProfileMap out = builtin_profiles();
  for (auto& [name, profile] : load_user_profiles()) {
    put(out, name, std::move(profile));
  }
  return out;
}

// The pointer refers into `profiles` and lasts only as long as that map lives unchanged. Passing
// the temporary from get_profiles() directly would leave it dangling, so store the map first.
// nullptr means that no key matches exactly, letter case included.
const Profile* find_profile(const ProfileMap& profiles, const std::string& name) {
  for (const auto& [key, profile] : profiles) {
    if (key == name) {
      return &profile;
    }
  }
  return nullptr;
}

} // namespace quillet::naming
