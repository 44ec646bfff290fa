#pragma once
// The registry of downloadable models and the resumable, verified download.
// Bytes are accepted by their SHA-256 alone, whichever host served them; a
// file exists under its final name only after it passed verification.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillet::server {

inline constexpr std::size_t CHUNK = 1u << 20;
inline constexpr const char* DOWNLOAD_USER_AGENT = "Quillet/0.1.0 (model-downloader)";
inline constexpr const char* DEFAULT_KEY = "best";

// Where model files come from: the hub (https://huggingface.co) and an
// optional mirror. Configuration, so tests can serve both from loopback.
struct DownloadSources {
  std::string hub_base = "https://huggingface.co";
  std::string mirror_base; // empty: no mirror
};
DownloadSources download_sources();
void set_download_sources(DownloadSources sources);

struct ModelFile {
  std::string filename;
  std::string repo;
  std::string revision; // a pinned commit of the repository
  std::string sha256;
  std::int64_t size = 0;

  std::string url() const;                  // {hub}/{repo}/resolve/{revision}/{filename}
  std::string mirror_url() const;           // {mirror}/{filename}, or "" without a mirror
  std::vector<std::string> sources() const; // mirror first, then the hub
};

struct ModelSpec {
  std::string key;
  std::string display_name;
  int ctx_size = 0;
  ModelFile model;
  ModelFile mmproj;

  std::int64_t total_bytes() const { return model.size + mmproj.size; }
  std::filesystem::path model_path() const;
  std::filesystem::path mmproj_path() const;
};

// "best" then "fast".
const std::vector<ModelSpec>& MODELS();
const ModelSpec& default_spec();

class DownloadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// The advertised size differs from the pin; the next source is tried.
class SizeMismatch : public DownloadError {
public:
  using DownloadError::DownloadError;
};
// The stop predicate fired; the .part and its marker stay for a resume.
class DownloadCancelled : public std::runtime_error {
public:
  DownloadCancelled() : std::runtime_error("download cancelled") {}
};

using DownloadProgressFn =
    std::function<void(std::int64_t done, std::int64_t total, const std::string& filename)>;
using DownloadStopFn = std::function<bool()>;

// Lower-case hex SHA-256 of a file, read in CHUNK blocks. Throws util::OsError.
std::string sha256_of(const std::filesystem::path& path);

// True only when the size matches exactly and then the digest does.
bool verify(const std::filesystem::path& path, const std::string& sha256, std::int64_t size);

// Both files of the model exist with their pinned sizes (no hashing).
bool is_present(const ModelSpec& spec);

// Downloads one file into dest_dir, resuming a .part of the first source,
// verifying before the atomic install. Returns the final path. Throws
// DownloadError ("could not download {filename}: …") or DownloadCancelled.
std::filesystem::path download_file(const ModelFile& file, const std::filesystem::path& dest_dir,
                                    const DownloadProgressFn& progress = {},
                                    const DownloadStopFn& should_stop = {});

// The model then the projector into ~/.corvane/models.
std::pair<std::filesystem::path, std::filesystem::path>
ensure_model(const ModelSpec& spec, const DownloadProgressFn& progress = {},
             const DownloadStopFn& should_stop = {});

} // namespace quillet::server
