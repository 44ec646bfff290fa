#pragma once
// The model-ready content of one file.

#include <stdexcept>
#include <string>

namespace quillet::extract {

// kind "image": `data` is base64 JPEG (standard alphabet, padded, no line
// breaks); kind "text": `data` is at most 4000 characters of text.
struct Payload {
  std::string kind;
  std::string data;
};

// A file that cannot become a payload for a reason of its own. Every message
// begins with the file's name, a colon and a blank.
class UnsupportedFileError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

} // namespace quillet::extract
