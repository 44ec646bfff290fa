/*
 * Fetches pinned model files over HTTP and gives them their final names after checking size and
 * SHA-256. download_file walks the sources in order, and fetch_into_part streams each reply into a
 * ".part" file beside the target. A ".part.src" marker records the URL those bytes came from,
 * which lets a later call resume them. The digest check runs on the finished part, and a rename
 * then installs it. The configured sources are process-wide state behind a mutex; the model table
 * is constant.
 */
#include "core/server/model_registry.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/model/http_client.h"
#include "core/util/fs_ops.h"
#include "core/util/hashing.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "core/util/unique_fd.h"

namespace quillet::server {

namespace fs = std::filesystem;

namespace {

std::mutex& sources_lock() {
  static std::mutex lock;
  return lock;
}

// Use it only while holding sources_lock(). As a function-local static it is built on first use,
// so initialisation order across files does not matter.
DownloadSources& sources_value() {
  static DownloadSources value;
  return value;
}

auto log() {
  return util::logger("model_registry");
}

// An absent file gives nullopt, which keeps it distinct from an existing empty one.
std::optional<std::int64_t> size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_size);
}

// Rejects empty text, signs and the "*" that a Content-Range may carry for an unknown total.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The size a reply says the whole file has, if it says one.
std::optional<std::int64_t> advertised_size(const std::map<std::string, std::string>& headers) {
  // Content-Range is consulted first because on a partial reply Content-Length covers only the
  // piece sent. For "bytes 600-999/1000" the total is 1000, while the length would say 400. Header
  // names are looked up in lower case.
  if (auto it = headers.find("content-range"); it != headers.end()) {
    auto slash = it->second.rfind('/');
    if (slash != std::string::npos) {
      std::string total = util::trim(it->second.substr(slash + 1));
      if (all_digits(total)) {
        return std::stoll(total);
      }
      // An unknown total must not fall through to Content-Length, which would be mistaken for the
      // size of the whole file.
      return std::nullopt;
    }
  }
  if (auto it = headers.find("content-length"); it != headers.end()) {
    std::string length = util::trim(it->second);
    if (all_digits(length)) {
      return std::stoll(length);
    }
  }
  return std::nullopt;
}

// Takes the text between "//" and the next slash, with any port kept. A string without that shape
// is returned whole, which suits its use in messages.
std::string host_of(const std::string& url) {
  auto first = url.find('/');
  if (first == std::string::npos || first + 1 >= url.size() || url[first + 1] != '/') {
    return url;
  }
  auto start = first + 2;
  auto end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// An unreadable marker reads as empty and so matches no URL; the partial file beside it is then
// discarded.
std::string read_marker(const fs::path& path) {
  try {
    return util::trim(util::read_file(path));
  } catch (const std::exception&) {
    return {};
  }
}

// How a fetch left the .part.
enum class Fetched {
  Body,        // bytes were received (or a bodiless reply)
  KeptWhole,   // the part of this source already had the pinned size: no request
  NothingLeft, // the source answered the range with 416: nothing lies beyond the part
};

// Fetches `url` into `part`, resuming from its current length when the
// marker names this URL.
Fetched fetch_into_part(const ModelFile& file, const std::string& url, const fs::path& part,
                        const DownloadProgressFn& progress, const DownloadStopFn& should_stop) {
  const fs::path marker = part.string() + ".src";
  std::int64_t start = size_on_disk(part).value_or(0);
  // A part longer than the pinned file cannot be a prefix of it, so the transfer starts over;
  // opening with O_TRUNC later drops the old bytes.
  if (start > file.size) {
    start = 0;
  }
  if (start > 0 && read_marker(marker) != url) {
    log()->info("discarding partial {} \u2014 written by a different source",
                part.filename().string());
    remove_quietly(part);
    start = 0;
  }
  // Starting from zero, an old marker describes nothing that will be kept, so it goes before new
  // bytes arrive.
  if (start == 0) {
    remove_quietly(marker);
  }
  if (start == file.size) {
    // The app quit between the last byte and the install: a range request
    // would only be refused. The digest decides.
    return Fetched::KeptWhole;
  }

  // Stays empty until on_headers accepts a reply. The code after the request uses this to tell
  // whether the part was opened for a body.
  util::UniqueFd fd;
  std::int64_t done = 0;
  // The callbacks can only return false to stop the transfer. They leave the reason in these
  // variables, and it is thrown once http_request has returned control.
  std::optional<SizeMismatch> mismatch;
  bool cancelled = false;
  std::optional<util::OsError> write_error;

  model::HttpRequest request;
  request.url = url;
  request.headers = {std::string("User-Agent: ") + DOWNLOAD_USER_AGENT};
  // With 600 of 1000 bytes on disk this asks for "bytes=600-"; a 206 reply is then appended and
  // progress continues from 600.
  if (start > 0) {
    request.headers.push_back("Range: bytes=" + std::to_string(start) + "-");
  }
  request.timeout_seconds = 0;
  request.connect_timeout_seconds = 60;
  request.low_speed_seconds = 60;
  request.follow_redirects = true;
  request.max_body_bytes = 1u << 20; // error bodies only; file bytes stream to disk
  request.on_headers = [&](long status, const std::map<std::string, std::string>& headers) {
    // Leaving before the open keeps the existing part untouched and fd empty, which the 416 case
    // below depends on.
    if (status >= 400) {
      return true; // the client reports the error with its body
    }
    // A 200 reply carries the whole file, and appending it to 600 old bytes would corrupt the
    // result. Setting start to 0 selects O_TRUNC in the open below.
    if (start > 0 && status != 206) {
      start = 0; // the range was ignored: write the file again from its first byte
    }
    // Checked before the part is opened, so a wrong offer costs no file bytes. A reply that states
    // no size is let through, and verification settles it.
    if (auto advertised = advertised_size(headers); advertised && *advertised != file.size) {
      mismatch.emplace(file.filename + ": " + host_of(url) + " offers " +
                       std::to_string(*advertised) + " bytes, pinned " + std::to_string(file.size));
      return false;
    }
    // The marker is written before the first byte, so an interrupted transfer can be matched to
    // its URL next time.
    try {
      util::write_file_atomic(marker, url, 0600);
    } catch (const std::exception&) {
      // the marker is a hint for resuming; the digest decides
    }
    // O_APPEND continues correctly because start is the part's current length.
    fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (start > 0 ? O_APPEND : O_TRUNC),
                    0600));
    if (!fd) {
      write_error.emplace(errno, part.string());
      return false;
    }
    done = start;
    return true;
  };
  request.on_data = [&](const char* data, std::size_t size) {
    // Asked for every piece received. The bytes of earlier pieces stay in the part for a resume.
    if (should_stop && should_stop()) {
      cancelled = true;
      return false;
    }
    // Writes go out in the pieces curl hands over; they never exceed CHUNK.
    for (std::size_t written = 0; written < size;) {
      // write may take fewer bytes than offered, so the loop goes on from where it stopped; a
      // signal interruption is simply retried.
      ssize_t n = ::write(fd.get(), data + written, size - written);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        write_error.emplace(errno, part.string());
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    done += static_cast<std::int64_t>(size);
    if (progress) {
      progress(done, file.size, file.filename);
    }
    return true;
  };
  if (should_stop && should_stop()) {
    // A stop before the first read keeps whatever .part there is.
    if (!fs::exists(part)) {
      int created = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (created >= 0) {
        ::close(created);
      }
    }
    // A part kept here either came from this URL or will restart from zero next time because of
    // its size, so the marker may name this URL.
    try {
      util::write_file_atomic(marker, url, 0600);
    } catch (const std::exception&) {
    }
    throw DownloadCancelled();
  }
  try {
    model::http_request(request);
  } catch (const model::HttpError& e) {
    // The source has nothing past the part's end, for instance when it holds 600 bytes and the pin
    // says 1000. This returns normally so that the caller can verify the part and, if it fails,
    // fetch it afresh.
    if (e.kind() == model::HttpError::Kind::Status && e.status() == 416 && start > 0 && !fd) {
      return Fetched::NothingLeft;
    }
    // A recorded reason takes precedence over the client's own error, which would only say that a
    // callback stopped the transfer.
    if (mismatch) {
      throw *mismatch;
    }
    if (cancelled) {
      ::fsync(fd.get());
      throw DownloadCancelled();
    }
    if (write_error) {
      throw *write_error;
    }
    throw;
  }
  // Flushed before verification and the rename, so the final name is not given to data still
  // waiting to reach the disk.
  if (fd && ::fsync(fd.get()) != 0) {
    throw util::OsError(errno, part.string());
  }
  if (!fd) {
    // A reply without a body: an empty file.
    int created = ::open(part.c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | (start > 0 ? O_APPEND : O_TRUNC), 0600);
    if (created >= 0) {
      ::close(created);
    }
  }
  return Fetched::Body;
}

} // namespace

// Returns a copy, so callers work on it without holding the lock.
DownloadSources download_sources() {
  std::lock_guard lock(sources_lock());
  return sources_value();
}

// Affects URLs built from now on; a download_file call that has already listed its sources keeps
// them.
void set_download_sources(DownloadSources sources) {
  std::lock_guard lock(sources_lock());
  sources_value() = std::move(sources);
}

std::string ModelFile::url() const {
  std::string hub = download_sources().hub_base;
  // Trailing slashes are dropped so that the join below adds exactly one.
  while (!hub.empty() && hub.back() == '/') {
    hub.pop_back();
  }
  return hub + "/" + repo + "/resolve/" + revision + "/" + filename;
}

std::string ModelFile::mirror_url() const {
  std::string mirror = download_sources().mirror_base;
  if (mirror.empty()) {
    return {};
  }
  while (!mirror.empty() && mirror.back() == '/') {
    mirror.pop_back();
  }
  return mirror + "/" + filename;
}

std::vector<std::string> ModelFile::sources() const {
  std::vector<std::string> out;
  for (const auto& u : {mirror_url(), url()}) {
    if (!u.empty()) {
      out.push_back(u);
    }
  }
  return out;
}

fs::path ModelSpec::model_path() const {
  return config::models_dir() / model.filename;
}
fs::path ModelSpec::mmproj_path() const {
  return config::models_dir() / mmproj.filename;
}

const std::vector<ModelSpec>& MODELS() {
  // Pinned to repository commits, so a file replaced upstream cannot break
  // every download; sizes and digests are those of the files at the commits.
  static const std::vector<ModelSpec> models = {
      {"best",
       "Qwen3-VL 4B (Best)",
       8192,
       {"Qwen3VL-4B-Instruct-Q4_K_M.gguf", "Qwen/Qwen3-VL-4B-Instruct-GGUF",
        "1cd86afb9a95c410a6038ab3b40d8b578c892266",
        "66358cb18bb6b3b1b6675aa412c7a88ef01d228f481184d13668e5201c730a0a", 2497281664},
       {"mmproj-Qwen3VL-4B-Instruct-F16.gguf", "Qwen/Qwen3-VL-4B-Instruct-GGUF",
        "1cd86afb9a95c410a6038ab3b40d8b578c892266",
        "256f3a43bd4205ffef48d6b92715e1e70b5b0e9aef06522584967513a9985331", 836180256}},
      {"fast",
       "Qwen3-VL 2B (Fast)",
       8192,
       {"Qwen3VL-2B-Instruct-Q4_K_M.gguf", "Qwen/Qwen3-VL-2B-Instruct-GGUF",
        "52d6c8ffea26cc873ac5ad116f8631268d7eb503",
        "089d75c52f4b7ffc56ba998ffc50aae89fcafc755f9e7208aacca281dca6c2ae", 1107409952},
       {"mmproj-Qwen3VL-2B-Instruct-F16.gguf", "Qwen/Qwen3-VL-2B-Instruct-GGUF",
        "52d6c8ffea26cc873ac5ad116f8631268d7eb503",
        "c3d5afbef5287953acd57b4043d2269456e5761a4eaccb3b71b062996970aea5", 819394848}},
  };
  return models;
}

// Falls back to the first entry if no key matches, so the table must not be empty. The reference
// stays valid because the table is static.
const ModelSpec& default_spec() {
  for (const auto& spec : MODELS()) {
    if (spec.key == DEFAULT_KEY) {
      return spec;
    }
  }
  return MODELS().front();
}

std::string sha256_of(const fs::path& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw util::OsError(errno, path.string());
  }
  util::Sha256 hash;
  // One block is reused for the whole file, so memory use stays at 1 MiB even for files of several
  // gigabytes.
  std::vector<char> buf(CHUNK);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw util::OsError(errno, path.string());
    }
    if (n == 0) {
      break;
    }
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  return hash.hex_digest();
}

// The cheap size test comes first and spares hashing a file that cannot match. Digests are
// compared as text, so the pinned one must be lower-case hex. A read error counts as not verified.
bool verify(const fs::path& path, const std::string& sha256, std::int64_t size) {
  try {
    auto actual = size_on_disk(path);
    return actual && *actual == size && sha256_of(path) == sha256;
  } catch (const std::exception&) {
    return false;
  }
}

// An unfinished download does not count, because it is still under its ".part" name.
bool is_present(const ModelSpec& spec) {
  auto model = size_on_disk(spec.model_path());
  auto mmproj = size_on_disk(spec.mmproj_path());
  return model && *model == spec.model.size && mmproj && *mmproj == spec.mmproj.size;
}

fs::path download_file(const ModelFile& file, const fs::path& dest_dir,
                       const DownloadProgressFn& progress, const DownloadStopFn& should_stop) {
  try {
    util::create_private_directories(dest_dir);
  } catch (const util::OsError& e) {
    throw DownloadError("could not download " + file.filename + ": " + e.what());
  }
  const fs::path dest = dest_dir / file.filename;
  // A file already in place is accepted by size alone and not hashed again. One of another size is
  // left until the rename replaces it.
  if (auto size = size_on_disk(dest); size && *size == file.size) {
    return dest;
  }
  const fs::path part = dest.string() + ".part";
  const fs::path marker = part.string() + ".src";
  std::string last_error = "no download source";
  const auto sources = file.sources();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& url = sources[i];
    if (i > 0) {
      // A source never continues bytes that another source wrote.
      remove_quietly(part);
      remove_quietly(marker);
    }
    try {
      Fetched fetched = fetch_into_part(file, url, part, progress, should_stop);
      bool verified = verify(part, file.sha256, file.size);
      // Applies where the existing part was judged without new bytes. A body that was just
      // received and fails is not retried from the same source.
      if (!verified && fetched != Fetched::Body) {
        // A part taken for complete that is not the file: fetch it whole, once.
        log()->info("discarding partial {} \u2014 complete but not the pinned file",
                    part.filename().string());
        remove_quietly(part);
        remove_quietly(marker);
        // With the part gone this starts at byte zero. Its return value is not needed, as the
        // verification that follows decides.
        fetch_into_part(file, url, part, progress, should_stop);
        verified = verify(part, file.sha256, file.size);
      }
      // Both files are removed so that bad bytes are never resumed. The exception is caught by the
      // handlers below, which moves on to the next source.
      if (!verified) {
        remove_quietly(part);
        remove_quietly(marker);
        throw DownloadError("checksum mismatch for " + file.filename);
      }
      // Part and target share a directory, so the rename replaces the target in one step and
      // readers never see a half-written file.
      if (::rename(part.c_str(), dest.c_str()) != 0) {
        throw util::OsError(errno, dest.string());
      }
      remove_quietly(marker);
      log()->info("downloaded + verified {}", file.filename);
      return dest;
    } catch (const DownloadCancelled&) {
      throw;
    } catch (const SizeMismatch& e) {
      last_error = e.what();
      log()->warn("skipping {} \u2014 {}", host_of(url), e.what());
    } catch (const std::exception& e) {
      last_error = e.what();
      log()->warn("download of {} from {} failed: {}", file.filename, url, e.what());
    }
  }
  // Carries the error of the last source tried; those of earlier sources are only in the log.
  throw DownloadError("could not download " + file.filename + ": " + last_error);
}

// The files are fetched one after the other, and progress counts each separately. If the projector
// fails, the installed model stays, and the next call skips it by its size.
std::pair<fs::path, fs::path> ensure_model(const ModelSpec& spec,
                                           const DownloadProgressFn& progress,
                                           const DownloadStopFn& should_stop) {
  fs::path model = download_file(spec.model, config::models_dir(), progress, should_stop);
  fs::path mmproj = download_file(spec.mmproj, config::models_dir(), progress, should_stop);
  return {model, mmproj};
}

} // namespace quillet::server
