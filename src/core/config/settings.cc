/*
 * Converts the settings record to and from JSON and keeps it in a file. The field list is expanded
 * once per job, giving the names, the JSON object and the by-name getter and setter, so a field
 * added to the list reaches all of them. load starts from defaults and passes each known key
 * through set_in_order; save writes to_json plus the unknown keys already on disk. save_fields
 * joins the two: it loads the file afresh, copies the named fields over and saves the result.
 */
#include "core/config/settings.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/config/app_dir.h"
#include "core/config/never_analyse.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"

namespace quillet::config {

// Read and written in file order, so records keep their keys as read.
using json = nlohmann::ordered_json;

namespace {

// Conversions between JSON and one typed field; false for a wrong type.
bool from_json_value(const json& v, std::string& out) {
  if (!v.is_string()) {
    return false;
  }
  out = v.get<std::string>();
  return true;
}

// Takes whole numbers written as floats too: 200.0 is read as 200, while 2.5 is refused.
bool from_json_value(const json& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and infinity are ruled out first. The bound lies just under 2^53 (about 9.007e15), below
    // which a double holds each whole number exactly, so the cast loses nothing and cannot
    // overflow.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

// Integers pass as well, so a user may write 5 for 5.0.
bool from_json_value(const json& v, double& out) {
  if (!v.is_number()) {
    return false;
  }
  out = v.get<double>();
  return true;
}

bool from_json_value(const json& v, bool& out) {
  if (!v.is_boolean()) {
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool from_json_value(const json& v, StringList& out) {
  if (!v.is_array()) {
    return false;
  }
  // Collected in a local list, so that a non-string item halfway leaves `out` as it was.
  StringList list;
  for (const auto& item : v) {
    if (!item.is_string()) {
      return false;
    }
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// Only the outer array is checked; the items are taken as they are, and code that reads them must
// check their shape.
bool from_json_value(const json& v, RecordList& out) {
  if (!v.is_array()) {
    return false;
  }
  out = v;
  return true;
}

// Being an exact non-template match, this overload is chosen over the template below for record
// lists.
json to_json_value(const RecordList& v) {
  return v;
}
template <typename T> json to_json_value(const T& v) {
  return json(v);
}

std::filesystem::path resolve(const std::optional<std::filesystem::path>& path) {
  return path ? *path : config_path();
}

// Keeps the corrupt file beside the original, "config.json" becoming "config.json.bad", so the
// next save does not overwrite it. An earlier .bad file is replaced.
void move_aside(const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad.replace_filename(path.filename().string() + ".bad");
  std::error_code ec;
  std::filesystem::rename(path, bad, ec); // a failure here is ignored
}

} // namespace

// The macros turn each list entry into its quoted name. The vector is built on the first call and
// shared afterwards.
const std::vector<std::string>& Settings::field_names() {
  static const std::vector<std::string> names = {
#define QUILLET_FIELD_NAME(type, name, def) #name,
#define QUILLET_EMPTY_NAME(name) #name,
      QUILLET_SETTINGS_FIELDS(QUILLET_FIELD_NAME, QUILLET_EMPTY_NAME)
#undef QUILLET_EMPTY_NAME
#undef QUILLET_FIELD_NAME
  };
  return names;
}

// The ordered object keeps insertion order, so the field list alone decides the order of keys in
// the file.
nlohmann::ordered_json Settings::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
#define QUILLET_FIELD_TO_JSON(type, name, def) out[#name] = to_json_value(name);
#define QUILLET_EMPTY_TO_JSON(name) out[#name] = "";
  QUILLET_SETTINGS_FIELDS(QUILLET_FIELD_TO_JSON, QUILLET_EMPTY_TO_JSON)
#undef QUILLET_EMPTY_TO_JSON
#undef QUILLET_FIELD_TO_JSON
  return out;
}

// Expands to one name comparison per field, tried in list order; an unknown name falls through to
// nullopt.
std::optional<json> Settings::get_in_order(const std::string& field) const {
#define QUILLET_FIELD_GET(type, name, def)                                                         \
  if (field == #name) {                                                                            \
    return to_json_value(name);                                                                    \
  }
#define QUILLET_EMPTY_GET(name)                                                                    \
  if (field == #name) {                                                                            \
    return json("");                                                                               \
  }
  QUILLET_SETTINGS_FIELDS(QUILLET_FIELD_GET, QUILLET_EMPTY_GET)
#undef QUILLET_EMPTY_GET
#undef QUILLET_FIELD_GET
  return std::nullopt;
}

bool Settings::set_in_order(const std::string& field, const json& value) {
#define QUILLET_FIELD_SET(type, name, def)                                                         \
  if (field == #name) {                                                                            \
    return from_json_value(value, name);                                                           \
  }
// Text is accepted but dropped, so an old file with such a value loads without a wrong-type
// warning.
#define QUILLET_EMPTY_SET(name)                                                                    \
  if (field == #name) {                                                                            \
    return value.is_string();                                                                      \
  }
  QUILLET_SETTINGS_FIELDS(QUILLET_FIELD_SET, QUILLET_EMPTY_SET)
#undef QUILLET_EMPTY_SET
#undef QUILLET_FIELD_SET
  return false;
}

std::optional<nlohmann::json> Settings::get(const std::string& field) const {
  auto value = get_in_order(field);
  if (!value) {
    return std::nullopt;
  }
  // Plain nlohmann::json sorts object keys, so the order inside records is lost here; use
  // get_in_order where it matters.
  return nlohmann::json(*value);
}

bool Settings::set(const std::string& field, const nlohmann::json& value) {
  return set_in_order(field, json(value));
}

Settings Settings::load(const std::optional<std::filesystem::path>& path_arg) {
  const std::filesystem::path path = resolve(path_arg);
  Settings settings;
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing and gives defaults
  // instead of throwing.
  if (!std::filesystem::exists(path, ec)) {
    return settings;
  }
  json data;
  try {
    // Bounded: a settings file nested thousands of levels deep, a huge one or
    // a FIFO in its place is treated as corrupt instead of ending or hanging
    // the start.
    data = util::read_json_file<json>(path, util::JsonLimits{SETTINGS_MAX_BYTES});
  } catch (const std::exception& e) {
    util::logger("config")->warn("config: unreadable settings file {} ({}); using defaults",
                                 path.string(), e.what());
    move_aside(path);
    return Settings{};
  }
  if (!data.is_object()) {
    util::logger("config")->warn("config: settings file {} is not a JSON object; using defaults",
                                 path.string());
    move_aside(path);
    return settings;
  }
  // Walks the known names, not the file's keys, so unknown keys are passed over here. A missing
  // key keeps its default, and one bad value does not cost the others.
  for (const auto& name : field_names()) {
    auto it = data.find(name);
    if (it == data.end()) {
      continue;
    }
    if (!settings.set_in_order(name, *it)) {
      util::logger("config")->warn("config: {} has a value of the wrong type; using the default",
                                   name);
    }
  }
  // This only warns; the pattern stays in the list as the user wrote it.
  for (const auto& pattern : settings.never_analyse) {
    if (auto problem = never_analyse_problem(pattern)) {
      util::logger("config")->warn("config: never_analyse: {}", *problem);
    }
  }
  return settings;
}

void Settings::save(const std::optional<std::filesystem::path>& path_arg) const {
  const std::filesystem::path path = resolve(path_arg);
  json out = to_json();
  // Keys this version does not know (written by a newer release, or by the
  // user) are kept as they were, after the known ones.
  std::error_code ec;
  // The file is read again because the record has no place for unknown keys. Only keys absent from
  // `out` are copied, so the record wins: with zoom_level 1.5 here and 1.0 on disk, 1.5 is
  // written.
  if (std::filesystem::exists(path, ec)) {
    try {
      const json on_disk = util::read_json_file<json>(path, util::JsonLimits{SETTINGS_MAX_BYTES});
      if (on_disk.is_object()) {
        for (const auto& [key, value] : on_disk.items()) {
          if (!out.contains(key)) {
            out[key] = value;
          }
        }
      }
    } catch (const std::exception&) {
      // An unreadable file has nothing to keep.
    }
  }
  util::write_file_atomic(path, util::dump_json(out), 0600);
}

void Settings::save_fields(const std::vector<std::string>& fields,
                           const std::optional<std::filesystem::path>& path) const {
  // Starting from the file, not from this record, is what keeps other fields' stored values.
  // Nothing here locks the file between load and save, so callers that share it must hold a lock
  // around the call, as SettingsStore::update_and_save does.
  Settings merged = load(path);
  for (const auto& name : fields) {
    auto value = get_in_order(name);
    if (!value) {
      // Thrown before save, so one unknown name means none of the named fields is written.
      throw std::invalid_argument("unknown settings field: " + name);
    }
    // The value comes from a field of the same type, so the result needs no check.
    merged.set_in_order(name, *value);
  }
  merged.save(path);
}

} // namespace quillet::config
