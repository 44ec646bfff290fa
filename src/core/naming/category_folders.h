#pragma once
// Category folders: where an approved rename is filed when organising by category.

#include <string>

#include "core/naming/profiles.h"

namespace quillet::naming {

// The folder name for a file from its extracted fields and payload kind
// ("image", "text", …): a plural for known values, else the cleaned,
// title-cased value, else the kind's folder. Never empty, never a path
// separator or a dot. Pure.
std::string category_for(const Fields& fields, const std::string& kind = {});

} // namespace quillet::naming
