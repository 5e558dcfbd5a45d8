// The command line: which role a run takes, with which values.
#ifndef KESTRAVON_APP_DISPATCH_H_
#define KESTRAVON_APP_DISPATCH_H_

#include <string>
#include <string_view>

namespace kestravon {

enum class Role {
  kUsage,            // nothing matched: print the version and usage text
  kBadPort,          // a form matched but a port is unusable: `error` says which
  kSender,           // ip, port
  kServer,           // port, verbose, logfile
  kReceiveClient,    // ip, port, suppressAck, logfile
  kSimulatedServer,  // port
  kProxy,            // port (listen), ip (target), target_port, logfile
};

struct Command {
  Role role = Role::kUsage;
  const char* ip = nullptr;
  int port = 0;
  int target_port = 0;
  bool verbose = false;
  bool suppressAck = false;
  const char* logfile = nullptr;  // null: no log
  std::string error;
};

// The version and usage text, exactly as printed.
extern const std::string_view kUsageText;

// Reads a port as a decimal number the way the C library does (leading
// blanks, an optional sign, the leading digits; anything after them is
// ignored). False when there are no digits or the value is outside 0..65535.
bool parsePort(const char* text, int* port);

// Tests the forms in their fixed order; the first that matches wins. The
// pointers in the result point into `argv`.
Command parseCommandLine(int argc, const char* const* argv);

// Starts the chosen role, or prints the usage text or the port error.
// Returns the process exit code.
int runCommand(const Command& command);

}  // namespace kestravon

#endif  // KESTRAVON_APP_DISPATCH_H_
