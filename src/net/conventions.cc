/*
 * Carries out the startup steps each role shares, reporting failures on standard error and handing
 * them back as an invalid socket or a closed log.
 */
#include "net/conventions.h"

#include "net/console.h"

namespace kestravon {

net::Socket openListener(int port, int* banner_port) {
  std::string reason;
  net::Socket listener = net::listenTcp(port, &reason);
  if (!listener.valid()) {
    console::err({"Cannot listen on port ", std::to_string(port), ": ", reason, "\n"});
  }
  *banner_port = port;
  // Port 0 lets the system choose, so the bound port is read back; a failed listener keeps `port`
  // itself.
  if (listener.valid() && port == 0) *banner_port = net::localPort(listener);
  return listener;
}

LogFile openRoleLog(const char* path) {
  LogFile log(path);
  if (path != nullptr && !log.isOpen()) console::err({"Failed to open log file: ", path, "\n"});
  return log;
}

std::string addressLine(const std::vector<std::string>& addresses) {
  std::string line = "Local IP addresses: ";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) line += ", ";
    line += addresses[i];
  }
  line += '\n';
  return line;
}

}  // namespace kestravon
