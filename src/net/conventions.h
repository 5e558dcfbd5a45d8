// Steps that every role takes the same way: the listener, the role's own log
// and the banner's address line.
#ifndef KESTRAVON_NET_CONVENTIONS_H_
#define KESTRAVON_NET_CONVENTIONS_H_

#include <string>
#include <vector>

#include "net/log_file.h"
#include "net/platform.h"

namespace kestravon {

// The most one receive takes: a chunk is handled as it arrived, never joined
// with the next one or cut at frame boundaries.
inline constexpr std::size_t kChunkSize = 4096;

// The listener of a listening role. When it cannot be set up, standard error
// gets "Cannot listen on port <port>: <reason>" and the socket is invalid; the
// role then prints no banner and ends with exit code 1. `*banner_port` gets
// the port to name in the banner: `port` itself, or for port 0 the one the
// system chose, which is the only one a peer can connect to.
net::Socket openListener(int port, int* banner_port);

// The role's own log on `path` (null: none). When it does not open, standard
// error gets "Failed to open log file: <path>" and the log is closed.
LogFile openRoleLog(const char* path);

// "Local IP addresses: " and the entries joined by ", ", then "\n".
std::string addressLine(const std::vector<std::string>& addresses);

}  // namespace kestravon

#endif  // KESTRAVON_NET_CONVENTIONS_H_
