#pragma once

#include <string>
#include <string_view>

namespace quillet::util {

// Standard base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

} // namespace quillet::util
