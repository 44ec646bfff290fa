#pragma once
// The few user-facing words that name the operating system. The design was
// drawn for another platform; on Linux these sentences name their Linux
// counterparts. Every such word lives here.

namespace quillet::shell::platform_words {

inline constexpr const char* BLOCKED_HEADLINE = "Your system blocked renaming";
inline constexpr const char* BLOCKED_ADVICE =
    "Give Quillet permission to this folder (check its owner and permissions in your file "
    "manager), then try again. Nothing was modified.";
inline constexpr const char* ABOUT_LOCAL = "AI file renaming that never leaves this computer.";
inline constexpr const char* SETTINGS_INTRO_LOCAL =
    "runs a local AI model on this computer to read and name your files. Nothing you analyze ever "
    "leaves this computer.";
inline constexpr const char* SHORTCUTS =
    "Shortcuts:  Ctrl+O open \u00b7 Ctrl+R analyze \u00b7 Ctrl+K clear \u00b7 Ctrl+F find "
    "\u00b7 Ctrl+, settings \u00b7 Ctrl+Z undo.";

} // namespace quillet::shell::platform_words
