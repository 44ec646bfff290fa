#pragma once
// server.pid: the record of the llama-server child this application started,
// and the ending of one that a previous run left behind.
//
// A pid alone can name a different process by the time it is read again, so
// the record also holds the child's start time, and a recorded process is
// ended only while it still is that very process: a llama-server (by its
// command line) with the recorded start time. Records of older versions have
// no start time; then the process must have started before the record was
// written. The checks and the signals go through a pidfd, which keeps naming
// the same process even if the pid is reused in between.

namespace quillet::server {

// Records `pid`, started on `port`, with its start time in server.pid (owner
// only). Best effort: a failure is logged at debug level.
void write_pid_file(int pid, int port);

// Removes server.pid, if any. Never fails.
void remove_pid_file();

// Ends the process server.pid records when it is still that llama-server
// (SIGTERM, then SIGKILL after two seconds) and removes the record. True when
// the process was signalled; false when there was nothing to end or the
// signal failed (logged).
bool reap_recorded_server();

} // namespace quillet::server
