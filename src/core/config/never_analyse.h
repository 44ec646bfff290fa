#pragma once
// "Never analyse": the patterns of files that must never leave their owner,
// and the test of a path against them.

#include <optional>
#include <string>

#include "core/config/settings.h"

namespace quillet::config {

// The first of `patterns` that `path` matches, or nullopt. A pattern without
// a "/" is a glob on the file name; one with a "/" is a glob on the whole
// path, where "~/" stands for the home folder and "*" crosses folders (so
// "~/Private/**" is everything below it). Case is ignored. Blank patterns
// match nothing. Pure apart from reading HOME; thread-safe.
std::optional<std::string> never_analyse_match(const StringList& patterns, const std::string& path);

// Why a matching file was left alone: "Never analysed — matches “*.kdbx” in
// Settings".
std::string never_analysed_reason(const std::string& pattern);

} // namespace quillet::config
