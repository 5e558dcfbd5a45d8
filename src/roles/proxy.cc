// Proxy: relays each accepted client to a fixed target, both directions
// unchanged, printing and logging every chunk after its direction tag.
//
// Each proxy connection runs three threads: two relays, which receive and
// forward, and the connection's own thread, which prints and logs what they
// have forwarded, in the order they forwarded it, and ends the connection.
// Watching a bulk transfer thus does not hold up the transfer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "net/console.h"
#include "net/conventions.h"
#include "net/log_file.h"
#include "net/platform.h"
#include "roles/roles.h"

namespace kestravon {

namespace {

using Clock = std::chrono::steady_clock;

// A chunk is what one 4096-byte receive returns. A relay receives up to
// kReceiveSize bytes at once and reports them as the 4096-byte chunks that
// back-to-back 4096-byte receives would have returned: the same output, with
// a fraction of the system calls.
constexpr std::size_t kReceiveSize = 512 * 1024;
// Receives forwarded but not yet printed, per relay. When the console or the
// log falls this far behind, the relay waits, and so does its sender.
constexpr std::size_t kBuffersPerRelay = 4;
// A receive up to this size with nothing waiting before it is printed and
// logged by its relay itself: a message and its answer go through without
// a hand-over to, and a wake-up of, the connection's thread.
constexpr std::size_t kReportInPlace = 16 * 1024;

// Once one direction has ended, the other may go on while it still carries
// bytes; once it has been quiet this long, the connection ends anyway. A peer
// that never closes its side must not keep the other connection open for
// good.
constexpr auto kQuietLimit = std::chrono::seconds(1);

struct Direction {
  std::string_view consoleTag;
  std::string_view logTag;
};
constexpr Direction kClientToTarget = {"[C->T] ", "[C->T]"};
constexpr Direction kTargetToClient = {"[T->C] ", "[T->C]"};

struct Relay;

// One receive, already forwarded, waiting to be printed and logged.
struct Received {
  Relay* relay;
  char* bytes;
  std::size_t size;
};

// What the relays and the connection's thread share. The fields after the
// condition variables are guarded by `mutex`.
struct Connection {
  net::Socket client;
  net::Socket target;
  const LogFile* log;  // the role's own; not open when nothing is logged
  // Cleared when the connection is being ended; a relay checks it before
  // each receive.
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::condition_variable work;   // something received, or a relay ended
  std::condition_variable space;  // a buffer free again, or running cleared
  std::vector<Received> queue;
  // One thread at a time prints and logs, so that the output keeps the order
  // in which the chunks were forwarded.
  bool reporting = false;
  int relaysEnded = 0;
  Clock::time_point lastActivity;  // the latest receive or end of a relay
};

struct Relay {
  Connection& connection;
  const net::Socket& source;
  const net::Socket& destination;
  const Direction& direction;
  std::unique_ptr<char[]> storage{new char[kBuffersPerRelay * kReceiveSize]};
  std::vector<char*> free;  // guarded by connection.mutex
  std::vector<std::string_view> consoleParts;
  std::vector<std::string_view> logParts;

  Relay(Connection& c, const net::Socket& from, const net::Socket& to, const Direction& d)
      : connection(c), source(from), destination(to), direction(d) {
    for (std::size_t i = 0; i < kBuffersPerRelay; ++i) free.push_back(&storage[i * kReceiveSize]);
  }
};

// Prints and logs a run of receives as their 4096-byte chunks, each run with
// one console write and one log append.
void report(const Connection& connection, std::span<const Received> run,
            std::vector<std::string_view>& console_parts,
            std::vector<std::string_view>& log_parts) {
  console_parts.clear();
  log_parts.clear();
  for (const Received& r : run) {
    const std::string_view received(r.bytes, r.size);
    for (std::size_t at = 0; at < received.size(); at += kChunkSize) {
      const std::string_view chunk = received.substr(at, kChunkSize);
      console_parts.insert(console_parts.end(), {r.relay->direction.consoleTag, chunk, "\n"});
      log_parts.insert(log_parts.end(), {r.relay->direction.logTag, chunk});
    }
  }
  console::out(std::span<const std::string_view>(console_parts));
  connection.log->append(std::span<const std::string_view>(log_parts));
}

void relay(Relay& relay) {
  Connection& connection = relay.connection;
  for (;;) {
    char* buffer;
    {
      std::unique_lock<std::mutex> hold(connection.mutex);
      connection.space.wait(hold, [&] { return !relay.free.empty() || !connection.running; });
      if (!connection.running) break;
      buffer = relay.free.back();
      relay.free.pop_back();
    }
    const long n = net::receiveSome(relay.source, buffer, kReceiveSize);
    if (n <= 0) break;
    const std::size_t size = static_cast<std::size_t>(n);
    const bool sent = net::sendAll(relay.destination, std::string_view(buffer, size));
    const Received received = {&relay, buffer, size};
    std::unique_lock<std::mutex> hold(connection.mutex);
    connection.lastActivity = Clock::now();
    bool wake = true;
    if (size <= kReportInPlace && !connection.reporting && connection.queue.empty()) {
      connection.reporting = true;
      hold.unlock();
      report(connection, {&received, 1}, relay.consoleParts, relay.logParts);
      hold.lock();
      connection.reporting = false;
      relay.free.push_back(buffer);
      wake = !connection.queue.empty();
    } else {
      connection.queue.push_back(received);
    }
    hold.unlock();
    if (wake) connection.work.notify_one();
    // The destination has gone: nothing more can be relayed this way.
    if (!sent) break;
  }
  // Pass the end on: the destination reads everything forwarded so far, then
  // the end of the stream, and may answer or close in turn.
  net::shutdownSend(relay.destination);
  {
    std::lock_guard<std::mutex> hold(connection.mutex);
    ++connection.relaysEnded;
    connection.lastActivity = Clock::now();
  }
  connection.work.notify_one();
}

void relayClientToTarget(Relay& r) { relay(r); }
void relayTargetToClient(Relay& r) { relay(r); }

// Wakes both relays wherever they wait (a receive, a send to a peer that
// does not read, a free buffer) so that they end.
void endRelays(Connection& connection) {
  {
    std::lock_guard<std::mutex> hold(connection.mutex);
    connection.running = false;
  }
  connection.space.notify_all();
  net::shutdownBoth(connection.client);
  net::shutdownBoth(connection.target);
}

// Reports what the relays forward until the `started` relays have ended and
// everything is reported. Once one direction has ended, ends the connection
// when the other has been quiet for kQuietLimit.
void reportUntilEnded(Connection& connection, int started) {
  std::vector<Received> run;
  std::vector<std::string_view> console_parts;
  std::vector<std::string_view> log_parts;
  bool cut = false;
  std::unique_lock<std::mutex> hold(connection.mutex);
  for (;;) {
    if (!connection.queue.empty() && !connection.reporting) {
      connection.reporting = true;
      run.swap(connection.queue);
      hold.unlock();
      report(connection, run, console_parts, log_parts);
      hold.lock();
      connection.reporting = false;
      for (const Received& r : run) r.relay->free.push_back(r.bytes);
      run.clear();
      connection.space.notify_all();
      continue;
    }
    // A relay that has ended reports nothing any more.
    if (connection.relaysEnded == started) break;
    auto ready = [&] {
      return (!connection.queue.empty() && !connection.reporting) ||
             connection.relaysEnded == started;
    };
    if (connection.relaysEnded == 0) {
      connection.work.wait(hold, [&] { return ready() || connection.relaysEnded > 0; });
    } else if (cut) {
      connection.work.wait(hold, ready);
    } else if (!connection.work.wait_until(hold, connection.lastActivity + kQuietLimit, ready) &&
               Clock::now() >= connection.lastActivity + kQuietLimit) {
      // Tested afresh after the wait: a relay that prints in place does not
      // wake this thread.
      hold.unlock();
      endRelays(connection);
      hold.lock();
      cut = true;
    }
  }
}

void proxySession(net::Socket client, const char* target_ip, int target_port, const LogFile* log) {
  Connection connection;
  connection.client = std::move(client);
  connection.log = log;
  connection.target = net::connectTcp(target_ip, target_port);
  if (!connection.target.valid()) {
    console::err("[Proxy] Connection to target failed\n");
    connection.client.close();
    return;
  }
  console::out("[Proxy] Client connected, proxying...\n");
  connection.running = true;

  Relay to_target(connection, connection.client, connection.target, kClientToTarget);
  Relay to_client(connection, connection.target, connection.client, kTargetToClient);
  std::thread client_to_target;
  std::thread target_to_client;
  try {
    client_to_target = std::thread(relayClientToTarget, std::ref(to_target));
    target_to_client = std::thread(relayTargetToClient, std::ref(to_client));
  } catch (const std::system_error& e) {
    console::err({"[Proxy] Cannot start a relay thread: ", e.what(), "\n"});
    endRelays(connection);
  }
  reportUntilEnded(connection, client_to_target.joinable() + target_to_client.joinable());
  if (client_to_target.joinable()) client_to_target.join();
  if (target_to_client.joinable()) target_to_client.join();

  connection.client.close();
  connection.target.close();
  console::out("[Proxy] Connection closed.\n");
}

}  // namespace

int proxyHL7(int listen_port, const char* target_ip, int target_port, const char* logfile) {
  int banner_port;
  net::Socket listener = openListener(listen_port, &banner_port);
  if (!listener.valid()) return 1;
  // Opened now, so that the file exists from the start; the listener writes
  // nothing to it, and every proxy connection appends through it.
  const LogFile log = openRoleLog(logfile);
  const std::string addresses = addressLine(net::getLocalIPList());
  console::out({"Proxy HL7 server listening on port ", std::to_string(banner_port), "\n", addresses,
                "Forwarding to ", target_ip, ":", std::to_string(target_port), "\n"});

  for (;;) {
    net::Socket client = net::acceptConnection(listener, nullptr);
    if (!client.valid()) continue;
    try {
      std::thread(proxySession, std::move(client), target_ip, target_port, &log).detach();
    } catch (const std::system_error& e) {
      // The client socket went with the thread's arguments and is closed.
      console::err({"[Proxy] Cannot start a connection thread: ", e.what(), "\n"});
    }
  }
}

}  // namespace kestravon
