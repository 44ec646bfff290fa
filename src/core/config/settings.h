#pragma once
// Settings: the one record of user settings, persisted as config.json.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::config {

using StringList = std::vector<std::string>;
using RecordList = nlohmann::ordered_json; // a JSON array of objects, keys kept in the order read

// The private names a settings file without "never_analyse" gets: key
// stores, password databases, SSH and PGP keys, wallets.
const StringList& default_never_analyse();

// The largest settings file read; a larger one is treated as corrupt.
inline constexpr std::size_t SETTINGS_MAX_BYTES = 4u << 20;

// Every key of the file in file order: X(type, name, default) for a field of
// the record, EMPTY(name) for a key that is always written empty and whose
// stored value is never taken up. One list drives the struct, loading,
// saving and merge-writing.
//
// `instructions` is such a key: a run's instruction is one of the run's own
// choices and never saved, and the key stays so that the file keeps the
// shape every version writes and reads.
#define QUILLET_SETTINGS_FIELDS(X, EMPTY)                                                          \
  X(std::string, backend, "openai_compat")                                                         \
  X(std::string, base_url, "http://127.0.0.1:8080/v1")                                             \
  X(std::string, api_key, "sk-no-key-required")                                                    \
  X(std::string, api_key_origin, "")                                                               \
  X(std::string, model, "qwen3-vl")                                                                \
  X(std::string, fallback_base_url, "http://127.0.0.1:11434/v1")                                   \
  X(std::string, fallback_model, "qwen3-vl-4b:latest")                                             \
  X(std::int64_t, parallel_requests, 1)                                                            \
  X(bool, manage_server, true)                                                                     \
  X(std::string, llama_server_path, "")                                                            \
  X(std::string, model_gguf, "")                                                                   \
  X(std::string, mmproj_gguf, "")                                                                  \
  X(std::int64_t, server_ctx_size, 4608)                                                           \
  X(std::int64_t, recycle_after_files, 200)                                                        \
  X(StringList, watched_folders, StringList{})                                                     \
  X(double, watch_poll_seconds, 5.0)                                                               \
  X(StringList, output_folders, StringList{})                                                      \
  X(std::string, default_output_folder, "")                                                        \
  X(double, watch_idle_release_seconds, 180.0)                                                     \
  X(double, idle_release_seconds, 0.0)                                                             \
  X(double, request_timeout, 120.0)                                                                \
  X(std::int64_t, max_retries, 2)                                                                  \
  X(std::int64_t, jpeg_quality, 90)                                                                \
  X(std::string, quality, "balanced")                                                              \
  X(bool, use_embeddings, false)                                                                   \
  X(std::string, embed_model, "qwen3-embedding:0.6b")                                              \
  X(bool, index_image_attributes, false)                                                           \
  X(bool, constrained_decoding, true)                                                              \
  X(std::string, default_profile, "generic")                                                       \
  X(std::string, name_format, "pascal_snake")                                                      \
  X(RecordList, naming_presets, RecordList::array())                                               \
  X(RecordList, saved_searches, RecordList::array())                                               \
  X(std::string, organize_base, "")                                                                \
  X(bool, learn_corrections, true)                                                                 \
  X(RecordList, name_rules, RecordList::array())                                                   \
  X(StringList, never_analyse, default_never_analyse())                                            \
  X(std::string, date_mode, "none")                                                                \
  X(std::string, date_source, "modified")                                                          \
  X(std::string, filename_language, "en")                                                          \
  EMPTY(instructions)                                                                              \
  X(std::string, last_folder, "")                                                                  \
  X(bool, onboarded, false)                                                                        \
  X(bool, compact_list, false)                                                                     \
  X(bool, notify_ready, true)                                                                      \
  X(double, zoom_level, 1.0)                                                                       \
  X(bool, update_check, true)                                                                      \
  X(double, last_update_check, 0.0)                                                                \
  X(std::string, skipped_version, "")                                                              \
  X(std::int64_t, max_filename_len, 120)

// The settings record. A plain value: copies are independent. Not internally
// locked; callers that share one instance serialise their own writes.
struct Settings {
#define QUILLET_DECLARE_FIELD(type, name, def) type name = def;
#define QUILLET_NO_FIELD(name)
  QUILLET_SETTINGS_FIELDS(QUILLET_DECLARE_FIELD, QUILLET_NO_FIELD)
#undef QUILLET_NO_FIELD
#undef QUILLET_DECLARE_FIELD

  // The file's keys in file order, the keys always written empty among them.
  static const std::vector<std::string>& field_names();

  // Loads the record from `path` (default config.json). Never fails: a missing
  // file gives defaults; a corrupt one (unparsable, larger than
  // SETTINGS_MAX_BYTES, nested deeper than util::JsonLimits allows, or not a
  // regular file) is moved to config.json.bad first. A
  // value of the wrong JSON type takes the field's default with a warning.
  static Settings load(const std::optional<std::filesystem::path>& path = std::nullopt);

  // Writes every key atomically, mode 0600. Throws util::OsError on failure.
  void save(const std::optional<std::filesystem::path>& path = std::nullopt) const;

  // Persists only the named fields; every other value in the file stays.
  // Throws std::invalid_argument for an unknown field name and util::OsError
  // when the write fails.
  void save_fields(const std::vector<std::string>& fields,
                   const std::optional<std::filesystem::path>& path = std::nullopt) const;

  // The record as a JSON object in field order.
  nlohmann::ordered_json to_json() const;

  // The value of one field as JSON ("" for a key always written empty);
  // std::nullopt for an unknown name.
  std::optional<nlohmann::json> get(const std::string& field) const;

  // Sets one field from JSON. Returns false (and changes nothing) for an
  // unknown name or a value of the wrong type. A key always written empty
  // takes any text and keeps none.
  bool set(const std::string& field, const nlohmann::json& value);

  // The same, keeping the keys of records in the order given.
  std::optional<nlohmann::ordered_json> get_in_order(const std::string& field) const;
  bool set_in_order(const std::string& field, const nlohmann::ordered_json& value);
};

} // namespace quillet::config
