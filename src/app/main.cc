#include "app/dispatch.h"
#include "net/platform.h"

int main(int argc, char** argv) {
  // Before anything opens a socket or a log: a closed standard descriptor
  // would otherwise be taken by one, and console text would go onto the wire
  // or into the log. A console whose reader has gone must not end a role
  // either: its log is the lasting record.
  kestravon::net::reserveStandardDescriptors();
  kestravon::net::ignoreBrokenPipes();
  return kestravon::runCommand(kestravon::parseCommandLine(argc, argv));
}
