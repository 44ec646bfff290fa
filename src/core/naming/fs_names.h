#pragma once
// Names that a USB stick, a memory card, a Windows disk or a network share
// can hold: those file systems refuse some characters, names ending in a dot
// or a space, and a few device names of old.

#include <optional>
#include <string>
#include <string_view>

#include "core/util/file_systems.h"

namespace quillet::naming {

// Whether the part of `name` before its first dot is a reserved device name
// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), in any letter case.
bool is_reserved_device_name(std::string_view name);

// Why a file system of the family would refuse `name`, in the words the user
// sees; nullopt when it holds it (always, for FsFamily::Posix).
std::optional<std::string> name_problem_on(util::FsFamily family, std::string_view name);

// A built name's base that the family holds: a reserved device name gets a
// "_" after it ("con" becomes "con_", "con.old" "con_.old"); anything else
// is returned as it is.
std::string avoid_reserved_base(util::FsFamily family, const std::string& base);

} // namespace quillet::naming
