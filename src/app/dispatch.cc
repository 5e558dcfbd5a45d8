#include "app/dispatch.h"

#include <cstring>

#include "net/console.h"
#include "roles/roles.h"

namespace kestravon {

const std::string_view kUsageText =
    "Version: "
    "1.7.16.39"
    "\n"
    "Usages:\n"
    "  kestravon.exe <ip> <port>          (send HL7 message)\n"
    "  kestravon.exe -s <port>            (start HL7 server)\n"
    "  kestravon.exe -s <port> [logfile]         (start HL7 server, optional log file)\n"
    "  kestravon.exe -s <port> -v [logfile]      (server with verbose YAML-like HL7 decode, "
    "optional log file)\n"
    "  kestravon.exe -r <port> [logfile]         (BC5000 receive mode, print incoming HL7, "
    "optional log file)\n"
    "  kestravon.exe -rc <ip> <port> [-q] (BC5000 receive client mode, print incoming HL7, "
    "optional: -q suppress ACK)\n"
    "  kestravon.exe -rs <port>           (simulate BC5000, send HL7 on connect)\n"
    "  kestravon.exe -p <listen_port> <target_ip> <target_port> [logfile] (proxy HL7 "
    "traffic)\n";

bool parsePort(const char* text, int* port) {
  const char* p = text;
  // The C library's white space in the "C" locale.
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p < '0' || *p > '9') return false;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;  // stops before any overflow
  }
  if (negative && value != 0) return false;
  *port = static_cast<int>(value);
  return true;
}

namespace {

struct Args {
  int n;                 // arguments after the program's name
  const char* const* a;  // a[1] .. a[n]
  bool is(int i, const char* option) const { return std::strcmp(a[i], option) == 0; }
};

// Ports named by a row, converted in order (a proxy's listen port first); the
// first unusable one turns the command into a port error.
bool takePort(const Args& args, int i, int* port, Command* command) {
  if (parsePort(args.a[i], port)) return true;
  command->role = Role::kBadPort;
  command->error = std::string("Invalid port: ") + args.a[i] + " (expected 0-65535)";
  return false;
}

Command server(const Args& args, bool verbose, const char* logfile) {
  Command c;
  c.role = Role::kServer;
  c.verbose = verbose;
  c.logfile = logfile;
  takePort(args, 2, &c.port, &c);
  return c;
}

Command receiveClient(const Args& args, const char* ip, int port_arg, bool quiet,
                      const char* logfile) {
  Command c;
  c.role = Role::kReceiveClient;
  c.ip = ip;
  c.suppressAck = quiet;
  c.logfile = logfile;
  takePort(args, port_arg, &c.port, &c);
  return c;
}

struct Row {
  bool (*matches)(const Args&);
  Command (*build)(const Args&);
};

// Every command form in one place, in the order they are tested.
const Row kRows[] = {
    // -s <port> -v
    {[](const Args& g) { return g.n == 3 && g.is(1, "-s") && g.is(3, "-v"); },
     [](const Args& g) { return server(g, true, nullptr); }},
    // -s <port>
    {[](const Args& g) { return g.n == 2 && g.is(1, "-s"); },
     [](const Args& g) { return server(g, false, nullptr); }},
    // -s <port> <logfile>
    {[](const Args& g) { return g.n == 3 && g.is(1, "-s"); },
     [](const Args& g) { return server(g, false, g.a[3]); }},
    // -s <port> -v <logfile>
    {[](const Args& g) { return g.n == 4 && g.is(1, "-s") && g.is(3, "-v"); },
     [](const Args& g) { return server(g, true, g.a[4]); }},
    // -r <port>
    {[](const Args& g) { return g.n == 2 && g.is(1, "-r"); },
     [](const Args& g) { return receiveClient(g, "127.0.0.1", 2, false, nullptr); }},
    // -r <port> <logfile>
    {[](const Args& g) { return g.n == 3 && g.is(1, "-r"); },
     [](const Args& g) { return receiveClient(g, "127.0.0.1", 2, false, g.a[3]); }},
    // -rc <ip> <port> [-q]; later arguments are ignored
    {[](const Args& g) { return g.n >= 3 && g.is(1, "-rc"); },
     [](const Args& g) { return receiveClient(g, g.a[2], 3, g.n >= 4 && g.is(4, "-q"), nullptr); }},
    // -rs <port>
    {[](const Args& g) { return g.n == 2 && g.is(1, "-rs"); },
     [](const Args& g) {
       Command c;
       c.role = Role::kSimulatedServer;
       takePort(g, 2, &c.port, &c);
       return c;
     }},
    // <ip> <port>, whatever the first argument looks like
    {[](const Args& g) { return g.n == 2; },
     [](const Args& g) {
       Command c;
       c.role = Role::kSender;
       c.ip = g.a[1];
       takePort(g, 2, &c.port, &c);
       return c;
     }},
    // -p <listen_port> <target_ip> <target_port> [logfile]; later arguments are ignored
    {[](const Args& g) { return g.n >= 4 && g.is(1, "-p"); },
     [](const Args& g) {
       Command c;
       c.role = Role::kProxy;
       c.ip = g.a[3];
       c.logfile = g.n >= 5 ? g.a[5] : nullptr;
       if (takePort(g, 2, &c.port, &c)) takePort(g, 4, &c.target_port, &c);
       return c;
     }},
};

}  // namespace

Command parseCommandLine(int argc, const char* const* argv) {
  const Args args{argc > 0 ? argc - 1 : 0, argv};
  for (const Row& row : kRows) {
    if (row.matches(args)) return row.build(args);
  }
  return Command();
}

int runCommand(const Command& c) {
  switch (c.role) {
    case Role::kUsage:
      console::out(kUsageText);
      return 0;
    case Role::kBadPort:
      console::err({c.error, "\n"});
      return 2;
    case Role::kSender:
      return sendHL7(c.ip, c.port);
    case Role::kServer:
      return runServer(c.port, c.verbose, c.logfile);
    case Role::kReceiveClient:
      return runReceiveClient(c.ip, c.port, c.suppressAck, c.logfile);
    case Role::kSimulatedServer:
      return runSimulatedBC5000Server(c.port);
    case Role::kProxy:
      return proxyHL7(c.port, c.ip, c.target_port, c.logfile);
  }
  return 0;
}

}  // namespace kestravon
