#include <string>
#include <string_view>

#include "hl7/ack.h"
#include "net/console.h"
#include "net/conventions.h"
#include "net/log_file.h"
#include "net/platform.h"
#include "roles/roles.h"

namespace kestravon {

namespace {

using std::string_view_literals::operator""sv;

constexpr char kHeartbeat = 0x02;

constexpr std::string_view kHeartbeatLine = "[Heartbeat packet received]\n"sv;
constexpr std::string_view kAckReport = "Sent ACK packet in response.\n"sv;

// The text that stands for `b` in a marked dump, or empty when `b` prints as
// itself.
constexpr std::string_view markerFor(unsigned char b) {
  switch (b) {
    case 0x0B:
      return "[VT]"sv;
    case 0x1C:
      return "[FS]"sv;
    case 0x0D:
      return "[CR]"sv;
    case 0x0A:
      return "[LF]"sv;
    default:
      return {};
  }
}

// Appends `bytes` with the four framing and line-end bytes shown as markers;
// every other byte, NUL and 0x80-0xFF included, goes through unchanged. Runs
// between markers are copied whole, since HL7 text is mostly such runs.
void appendMarked(std::string& out, std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  const char* run = p;
  for (; p != end; ++p) {
    const std::string_view marker = markerFor(static_cast<unsigned char>(*p));
    if (marker.empty()) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    out.append(marker);
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

}  // namespace

int runReceiveClient(const char* ip, int port, bool suppressAck, const char* logfile) {
  // The log opens before the connect, so that a failed connect is logged too.
  const LogFile log = openRoleLog(logfile);

  const net::Socket device = net::connectTcp(ip, port);
  if (!device.valid()) {
    console::err("Connection failed\n");
    log.append("Connection failed\n");
    return 1;
  }

  const std::string banner =
      "Connected to HL7 server device at " + std::string(ip) + ":" + std::to_string(port) + "\n";
  console::out(banner);
  log.append(banner);

  char buffer[kChunkSize];
  // Reused for every chunk: after the first few they need no allocation.
  std::string dump;
  std::string echo;
  for (;;) {
    const long n = net::receiveSome(device, buffer, sizeof(buffer));
    if (n <= 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));

    // Only a chunk of exactly that one byte is a heartbeat; a 0x02 anywhere
    // else is an ordinary byte of the data.
    if (chunk.size() == 1 && chunk[0] == kHeartbeat) {
      console::out(kHeartbeatLine);
      log.append(kHeartbeatLine);
      continue;
    }

    dump.assign("[RAW] "sv);
    appendMarked(dump, chunk);
    dump.push_back('\n');
    console::out(dump);
    log.append(dump);

    if (suppressAck) continue;
    const std::string packet = buildAckHL7Packet(chunk);
    if (!net::sendAll(device, packet)) {
      // The device has gone: saying that the packet was sent would be false.
      // Whatever it sent before going is still read and shown, and the next
      // receive ends the role.
      console::err("Send failed\n");
      log.append("Send failed\n");
      continue;
    }
    // The echo is for the console alone; the log records only the report.
    echo.assign("[ACK] "sv);
    appendMarked(echo, packet);
    echo.push_back('\n');
    console::out({echo, kAckReport});
    log.append(kAckReport);
  }
  return 0;
}

}  // namespace kestravon
