// The instruction pass: the user's instruction rewrites the field values of
// a file's name in a second, text-only request.

#include <algorithm>

#include "core/engine/engine.h"
#include "core/engine/engine_detail.h"
#include "core/util/unicode.h"

namespace quillet::engine {

using detail::log;

// Sends a name's field values to the backend as one pipe-separated line together with the
// instruction, and reads the reply back into fields by position. apply_instruction builds the
// request and hands the reply to parse_positional, which takes its line from last_piped_line. The
// reply carries no field names, so the order of profile.fields() alone ties a value to its field
// on both sides. A failed request or a wrong count yields the fields passed in.
const char* const TRANSFORM_SYSTEM =
    "You adjust a file name to follow the user's instruction. You are given the name as "
    "pipe-separated fields (fixed order) and one instruction. Apply the instruction to the field "
    "values \u2014 e.g. translate to another language, rephrase, or fold in an extra detail.\n"
    "Rules:\n"
    "- Output EXACTLY the same number of pipe fields, in the same order.\n"
    "- 'The name' means the whole line: an instruction about the name as a whole, or a general "
    "wish with no target ('names in German', 'shorter', 'in French'), applies to EVERY field "
    "value. Company and person names stay as they are; translate or rewrite the other words.\n"
    "- To add a detail, merge it into the most relevant existing field; never add or remove "
    "fields.\n"
    "- Keep dates exactly as given (YYYY-MM-DD), unless the instruction is specifically about "
    "dates.\n"
    "- Keep each value short; leave a field unchanged if the instruction does not apply to it.\n"
    "- Reply with ONLY the pipe-separated line \u2014 no labels, no commentary.";

namespace {

// Later matches overwrite earlier ones, so remarks or an echoed header before the answer are
// skipped. Without a pipe the whole trimmed reply is returned, as a profile with one field needs.
std::string last_piped_line(const std::string& raw) {
  const std::string trimmed = util::trim(util::sanitize_utf8(raw));
  std::string line = trimmed;
  for (const auto& candidate : util::split_lines(trimmed)) {
    if (candidate.find('|') != std::string::npos) {
      line = candidate;
    }
  }
  return line;
}

} // namespace

std::optional<naming::Fields> Engine::parse_positional(const naming::Profile& profile,
                                                       const std::string& raw) {
  const std::string line = last_piped_line(raw);
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    std::size_t bar = line.find('|', start);
    // On the last piece `bar` is npos, and the huge length makes substr take the rest. "a||c"
    // gives "a", "" and "c": empty pieces are kept so later values hold their positions.
    pieces.push_back(util::trim(line.substr(start, bar - start)));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 1;
  }
  // A pipe inside a value also changes the count; no partial match is tried, as values could land
  // under the wrong fields.
  if (pieces.size() != profile.fields().size()) {
    return std::nullopt;
  }
  naming::Fields out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out.emplace_back(profile.fields()[i].name,
                     pieces[i].empty() ? std::string(naming::UNKNOWN) : pieces[i]);
  }
  return out;
}

naming::Fields Engine::apply_instruction(const naming::Profile& profile,
                                         const naming::Fields& fields,
                                         const std::string& instruction, double temperature) {
  std::string header;
  std::string current;
  // Values are looked up by name, so header and values line up whatever order `fields` has.
  for (std::size_t i = 0; i < profile.fields().size(); ++i) {
    const std::string& name = profile.fields()[i].name;
    std::string value = naming::field_value(fields, name);
    header += (i ? " | " : "") + name;
    current += (i ? " | " : "") + (value.empty() ? std::string(naming::UNKNOWN) : value);
  }
  const std::string request =
      "Fields (" + header + "):\n" + current + "\n\nUser instruction: " + instruction;
  model::DescribeOptions options;
  options.temperature = temperature;
  // One or two fields get 64 tokens, five get 160.
  options.max_tokens = std::max(64, 32 * static_cast<int>(profile.fields().size()));
  std::optional<naming::Fields> rewritten;
  try {
    std::string reply = backend_->describe({"text", request}, TRANSFORM_SYSTEM, "", options);
    rewritten = parse_positional(profile, reply);
  } catch (const std::exception& e) {
    // Caught here because describe_one's own handlers would fail the whole file.
    log()->warn("instruction transform failed: {}", e.what());
    return fields;
  }
  if (!rewritten) {
    log()->warn("instruction transform returned the wrong number of fields \u2014 keeping the "
                "original name");
    return fields;
  }
  return *rewritten;
}

} // namespace quillet::engine
