#pragma once
// SHA-1 and SHA-256 digests as lower-case hexadecimal text.

#include <string>
#include <string_view>

namespace quillet::util {

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for large files. Not thread-safe.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex_digest();

private:
  void* ctx_;
};

} // namespace quillet::util
