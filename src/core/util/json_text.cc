/*
 * Bounds JSON input before a parser sees it. read_json_file_text checks type and size on the
 * opened file, then reads until end of file or one byte past the limit. check_json_bounds walks
 * text once, tracking strings and bracket depth, and throws at the first excess.
 */
#include "core/util/json_text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/fs_ops.h"
#include "core/util/unique_fd.h"

namespace quillet::util {

void check_json_bounds(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    throw JsonLimitError("JSON text of " + std::to_string(text.size()) +
                         " bytes is larger than the limit of " + std::to_string(limits.max_bytes));
  }
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and expose later brackets to the count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
    case '"':
      in_string = true;
      break;
    case '[':
    case '{':
      // Incremented before comparing: with max_depth 64 the 64th open bracket passes and the 65th
      // throws.
      if (++depth > limits.max_depth) {
        throw JsonLimitError("JSON nested deeper than " + std::to_string(limits.max_depth) +
                             " levels");
      }
      break;
    case ']':
    case '}':
      // Unbalanced closers are the parser's to refuse.
      depth = depth > 0 ? depth - 1 : 0;
      break;
    default:
      break;
    }
  }
}

std::string read_json_file_text(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO without a writer returns at once
  // instead of waiting for one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    throw OsError(errno, path.string());
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so the file checked is the file read even if the name
  // is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    throw OsError(errno, path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    throw JsonLimitError(path.string() + " is not a regular file");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    throw JsonLimitError(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  // Sized by the file, one byte more to see it grow; it may grow while it is
  // read, but never past the limit.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes returns 0 and would
    // pass for end of file. A 10-byte file starts with 11 bytes; once those fill, the size becomes
    // 11 * 2 + 4096 = 4118, capped at max_bytes + 1.
    if (got == text.size()) {
      if (text.size() > max_bytes) {
        break;
      }
      text.resize(std::min(max_bytes + 1, text.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw OsError(errno, path.string());
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    throw JsonLimitError(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  text.resize(got);
  return text;
}

} // namespace quillet::util
