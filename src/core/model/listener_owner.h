#pragma once
// Who listens on a port of this computer: a model server on loopback is
// trusted with file contents only when it runs under the user's own account.

#include <optional>
#include <string>

#include <sys/types.h>

namespace quillet::model {

// The account of the socket listening on TCP `port` that a loopback
// connection would reach (bound to loopback or to every address, IPv4 or
// IPv6), read from /proc/net/tcp and /proc/net/tcp6; nullopt when none is
// found or the tables cannot be read. Thread-safe.
std::optional<uid_t> loopback_listener_uid(int port);

// For a URL on this computer whose listener belongs to another account:
// "The model server at URL runs under another account of this computer —
// Quillet sends your files only to a server of yours". nullopt otherwise
// (a remote host, nobody listening, the user's own server).
std::optional<std::string> foreign_listener_text(const std::string& url);

} // namespace quillet::model
