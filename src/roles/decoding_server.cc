#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "hl7/hl7_parser.h"
#include "net/console.h"
#include "net/conventions.h"
#include "net/log_file.h"
#include "net/platform.h"
#include "roles/roles.h"

namespace kestravon {

namespace {

// Blocks of chunks that had already arrived together are written together,
// up to about this many bytes: one write for several blocks instead of one
// each, and far fewer turns at the console and log locks when many peers
// send at once.
constexpr std::size_t kBatchBytes = 256 * 1024;

// One peer, from accept until it closes. Every connection appends through
// the role's own log (`log`, which lives as long as the process; not open
// when nothing is to be logged).
void handleServerClient(net::Socket peer, bool verbose, const LogFile* log) {
  char buffer[kChunkSize];
  std::string batch;  // whole blocks, each a rendering and its "\n"
  const auto flush = [&] {
    // Each batch goes out in one write per stream, so blocks of different
    // connections never mix on the console or in the log.
    console::out(batch);
    log->append(batch);
    batch.clear();
  };
  for (;;) {
    const long n = net::receiveSome(peer, buffer, sizeof(buffer));
    if (n <= 0) break;
    const HL7Parser parser(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (verbose) {
      parser.appendYAML(batch);
    } else {
      parser.appendDebugText(batch);
    }
    batch += '\n';
    // Nothing waits for later input: the batch is written as soon as no
    // further chunk is already there to be read.
    if (batch.size() < kBatchBytes && net::waitReadable(peer, 0)) continue;
    flush();
  }
  // The peer's close may have been seen while blocks were still gathered.
  if (!batch.empty()) flush();
  peer.close();
}

}  // namespace

int runServer(int port, bool verbose, const char* logfile) {
  int banner_port;
  net::Socket listener = openListener(port, &banner_port);
  if (!listener.valid()) return 1;

  // One stream for the banner and every connection's blocks. When the path
  // cannot be used, nothing is logged for the whole run.
  const LogFile log = openRoleLog(logfile);

  const std::string banner = "HL7 server listening on port " + std::to_string(banner_port) + "\n" +
                             addressLine(net::getLocalIPList());
  console::out(banner);
  log.append(banner);

  for (;;) {
    net::Socket peer = net::acceptConnection(listener, nullptr);
    if (!peer.valid()) continue;
    try {
      std::thread(handleServerClient, std::move(peer), verbose, &log).detach();
    } catch (const std::system_error& e) {
      // The thread's copy of the socket is gone with the failed start, so the
      // peer sees its connection closed at once rather than a silent hang;
      // the user learns why, and every other connection goes on.
      console::err({"Connection closed: cannot start a thread for it (", e.what(), ")\n"});
    }
  }
}

}  // namespace kestravon
