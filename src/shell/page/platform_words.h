#pragma once
// The few user-facing words that name the operating system, the desktop or
// the file manager, in one place, so that another desktop's words would be
// written here alone.

namespace quillet::shell::platform_words {

inline constexpr const char* BLOCKED_HEADLINE = "Your system blocked renaming";
inline constexpr const char* BLOCKED_ADVICE =
    "Give Quillet permission to this folder (check its owner and permissions in your file "
    "manager), then try again. Nothing was modified.";
inline constexpr const char* SETTINGS_INTRO_LOCAL =
    "runs a local AI model on this computer to read and name your files. Nothing of your files "
    "leaves this computer.";
// The permission diagnosis before renaming in a folder ({name}: the folder).
// No folder is protected by the system beyond owner and permission bits, so
// there is no text for a privacy-protected location.
inline constexpr const char* FOREIGN_OWNER =
    "{name} belongs to \u201c{owner}\u201d, not to you (\u201c{me}\u201d), so your system won't "
    "let Quillet rename inside it. Change the owner, or copy the files somewhere you own. Nothing "
    "was renamed.";
inline constexpr const char* SYSTEM_REFUSED =
    "Your system refused to let Quillet change files in {name}. Nothing was renamed.";

inline constexpr const char* EMBED_HINT =
    "Ranks Search results with a small local embedding model instead of asking the vision model "
    "to judge each file \u2014 much faster on large folders. It does NOT download anything: it "
    "uses a model served by Ollama on this computer, so you install it once with the command "
    "below. Files are still read on-device; nothing leaves this computer.";
// The file-manager actions (Nautilus scripts, Nemo actions, Dolphin service menus).
inline constexpr const char* QUICK_ACTIONS_INSTALLED =
    "Installed. Right-click a folder in your file manager \u2192 Scripts \u2192 \u201cWatch in "
    "Quillet\u201d or \u201cRename in Quillet\u201d.";
inline constexpr const char* QUICK_ACTIONS_FAILED = "Couldn't install the file-manager actions.";
// The About box's line under the name and version.
inline constexpr const char* ABOUT_COMMENTS =
    "AI file renaming that never leaves this computer.\n\nYour files are read and renamed "
    "entirely on this computer \u2014 they never leave your device.";
// The Help box, shown natively when the page cannot.
inline constexpr const char* HELP_TEXT =
    "Getting started\n\n"
    "1.  Rename \u2014 choose or drop a folder, press Analyze, review the proposed names, edit "
    "any you like, then Rename.\n"
    "2.  Search \u2014 find files by what's inside them, not just the name.\n"
    "3.  History \u2014 undo any past batch.\n"
    "4.  Settings \u2014 analysis quality, the AI model, and watched folders.\n\n"
    "Shortcuts:  Ctrl+O open \u00b7 Ctrl+R analyze \u00b7 Ctrl+Enter rename \u00b7 Ctrl+K clear "
    "\u00b7 Ctrl+F find \u00b7 Ctrl+, settings \u00b7 Ctrl+Z undo.\n"
    "Zoom:  Ctrl++ larger \u00b7 Ctrl+\u2212 smaller \u00b7 Ctrl+0 actual size.\n"
    "In the review list:  Up and Down move between files \u00b7 Enter edits a name \u00b7 I says "
    "why this name \u00b7 Space previews \u00b7 Delete leaves a file out \u00b7 Shift+F10 opens "
    "every action.\n"
    "F6 reaches a message at the bottom of the window; Escape closes it.";

} // namespace quillet::shell::platform_words
