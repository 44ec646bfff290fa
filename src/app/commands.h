#pragma once
// The commands of quillet-cli, one file each (rename_command.cc, …), found by
// name through cli_commands.cc. Each takes the arguments after its name and
// whether confirmations are answered with OK, and returns the exit status.

#include <string>
#include <vector>

namespace quillet::app {

// Analyses a folder (a dry run) and renames with --apply.
int rename_command(const std::vector<std::string>& args, bool assume_yes);
// Reverts the latest apply (every batch of it), or the batches given.
int undo_command(const std::vector<std::string>& args, bool assume_yes);
// Lists the latest batches of renames.
int history_command(const std::vector<std::string>& args, bool assume_yes);
// Lists the page operations.
int ops_command(const std::vector<std::string>& args, bool assume_yes);
// Finds the files of a folder whose content matches a query.
int search_command(const std::vector<std::string>& args, bool assume_yes);
// Tests the connection to the model server a run would use.
int doctor_command(const std::vector<std::string>& args, bool assume_yes);

} // namespace quillet::app
