#pragma once
// Moving a file of a page's list to the Trash, once the user agrees: the
// one confirmation the Rename and Search pages share.

#include <string>

#include "shell/host.h"

namespace quillet::shell {

// Asks whether to move the file at `path` to the Trash and, when the user
// agrees, moves it there through the host. The page's answer: {"ok": false}
// when declined, with a "message" when the move failed; {"ok": true,
// "removeRow": true, "message"} once it is done. Waits for the dialog: call
// it on a bridge thread.
Json trash_file(Host& host, const std::string& path);

} // namespace quillet::shell
