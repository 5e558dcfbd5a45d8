#include <exception>
#include <new>
#include <string>
#include <string_view>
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
    const std::size_t whole = batch.size();
    try {
      const HL7Parser parser(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (verbose) {
        parser.appendYAML(batch);
      } else {
        parser.appendDebugText(batch);
      }
      batch += '\n';
    } catch (const std::bad_alloc& e) {
      // Short of memory, this connection alone ends; every other one and the
      // listener go on. The blocks gathered before this chunk are whole and
      // still go out; what fitted of this one is cut off (a shrinking resize
      // allocates nothing), so that no block is ever printed or logged half.
      batch.resize(whole);
      if (!batch.empty()) flush();
      console::err(
          {"Connection closed: cannot get memory to decode what it sent (", e.what(), ")\n"});
      break;
    }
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
    } catch (const std::exception& e) {
      // std::system_error, or std::bad_alloc for the thread's own state. The
      // socket is closed either way (by the thread's copy, gone with the
      // failed start, or here when that copy was never made), so the peer
      // sees its connection closed at once rather than a silent hang; the
      // user learns why, and every other connection goes on.
      console::err({"Connection closed: cannot start a thread for it (", e.what(), ")\n"});
    }
  }
}

}  // namespace kestravon
