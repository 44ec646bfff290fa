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
// "~/Private/**" is everything below it). Both sides are compared in NFC
// with full Unicode case folding, whatever the locale, and a path pattern is
// also tried on the real paths (links resolved) of the file's folder and of
// the pattern's own folder, home included. Blank patterns match nothing.
// Reads HOME and the file system; thread-safe.
std::optional<std::string> never_analyse_match(const StringList& patterns, const std::string& path);

// Why `pattern` cannot work, or nullopt: one naming a folder must start with
// "/" or "~/" (or a "*" that reaches any depth), since it is matched against
// whole paths. Pure.
std::optional<std::string> never_analyse_problem(const std::string& pattern);

// Why a matching file was left alone: "Never analysed — matches “*.kdbx” in
// Settings".
std::string never_analysed_reason(const std::string& pattern);

} // namespace quillet::config
