// Proxy: relays each accepted client to a fixed target, both directions
// unchanged, printing and logging every chunk after its direction tag.
//
// Each proxy connection runs three threads: two relays, which receive and
// forward, and the connection's own thread, which ends the connection and
// prints and logs what the relays hand it. A relay prints and logs a small
// receive itself when no other output is under way, so that a message and
// its answer go through without waking a third thread; larger receives, and
// any that arrive while output is under way, go to the connection's thread,
// so that watching a bulk transfer does not hold up the transfer.
//
// The console and the log show the chunks in the order they were forwarded:
// a chunk takes its place in the output before its send starts, and is
// printed only once its send is done. An answer, which can only be received
// once its request has gone out, thus never stands before that request.
// When the other direction has forwarded chunks waiting behind a chunk whose
// peer is slow to take it, the part of that chunk that has gone is printed,
// then the chunks waiting, and the rest of it takes its place after them:
// nothing waiting can be an answer to bytes not yet sent, and one peer that
// stops reading does not hold up the other direction.
//
// The time the proxy spends blocked on its own console or log is never
// counted as quiet: the quiet limit measures the peers, not the outputs.
//
// A peer that takes nothing of what is sent to it holds the relay towards it
// in its send, and that relay then learns nothing of its own source: a close
// or half-close of the source waits behind the bytes it sent, and TCP
// delivers it only after them. So while a send is stuck the quiet limit
// applies as it does once a side has ended: a peer that has hung does not
// hold the connection, and the side that gave up on it, for good.
//
// A relay receives into a small buffer of its own. A receive that fills it
// starts a burst: the relay then takes large buffers, up to a few, and gives
// them back to the system once its source has stayed empty for a moment. An
// idle connection holds its two small buffers and little else, however much
// it has carried.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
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

// A chunk is what one 4096-byte receive returns. A relay receives up to a
// buffer's size at once and reports the bytes as the 4096-byte chunks that
// back-to-back 4096-byte receives would have returned: the same output, with
// a fraction of the system calls.
//
// A receive up to kReportInPlace bytes that is first in line once it has
// been sent, with no other output under way, is printed and logged by its
// relay itself: a message and its answer go through without a hand-over to,
// and a wake-up of, the connection's thread. That is also the size of a
// relay's own buffer.
constexpr std::size_t kReportInPlace = 16 * 1024;
constexpr std::size_t kSmallSize = kReportInPlace;
// The buffers of a burst, at most kLargePerRelay per relay. When the console
// or the log falls behind by all of them, the relay waits, and so does its
// sender.
constexpr std::size_t kLargeSize = 512 * 1024;
constexpr std::size_t kLargePerRelay = 4;
constexpr std::size_t kBuffersPerRelay = kLargePerRelay + 1;
// How long a source may stay empty before a burst counts as over.
constexpr int kBurstPauseMs = 100;
// The most chunks one console write or log append carries, so that reporting
// a burst needs no more room than this.
constexpr std::size_t kChunksPerWrite = 256;
// Plenty for every thread of the role; the default would take 8 MiB of
// address space per thread, three per connection. Nor do the threads need
// heap arenas of their own: nothing allocates once a connection is set up.
// Under a limit on the address space, both let many more connections in.
constexpr std::size_t kThreadStackSize = 256 * 1024;
constexpr int kHeapArenas = 1;

// Once one direction has ended, or while a send is stuck, the connection
// ends when no byte has moved in it for this long (or, once one direction
// has ended, when the other one ends too): a peer that never closes its side
// must not keep the other connection open for good, and an answer that is
// merely slow must not be cut.
constexpr auto kQuietLimit = std::chrono::seconds(10);
// The longest a send waits for its destination before it looks again; a
// connection that is being ended wakes it at once. A send that waits this
// long without a byte taken is stuck.
constexpr int kSendWaitMs = 1000;

struct Direction {
  std::string_view consoleTag;
  std::string_view logTag;
};
constexpr Direction kClientToTarget = {"[C->T] ", "[C->T]"};
constexpr Direction kTargetToClient = {"[T->C] ", "[T->C]"};

struct Buffer {
  char* bytes = nullptr;
  std::size_t capacity = 0;

  bool large() const { return capacity == kLargeSize; }
};

struct Relay;

// One receive, in its place in the output, waiting for its send to be done
// and then to be printed and logged: the bytes from `from` to `size` of its
// buffer (those before `from` are printed already).
struct Received {
  Relay* relay;
  Buffer buffer;
  std::size_t size;
  std::size_t from;
  bool forwarded;  // its send is done (or has failed): it may be printed
  // False for the part that has gone of a receive still being sent, whose
  // buffer stays in use once it is printed.
  bool last;
};

// Room for the parts of one console write and one log append, taken when the
// connection starts: reporting never allocates.
struct ReportParts {
  std::size_t chunksPerWrite = 0;
  std::vector<std::string_view> console;
  std::vector<std::string_view> log;

  void reserve(std::size_t chunks) {
    console.reserve(3 * chunks);
    log.reserve(2 * chunks);
    chunksPerWrite = chunks;
  }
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
  // When a byte last moved: a receive, a send or part of one, a report, or
  // the end of a relay.
  std::atomic<Clock::rep> lastMoved{0};
  std::mutex mutex;
  // Something to print, a report in place done while the quiet limit
  // applies, a relay ended, or a send became stuck or moved again.
  std::condition_variable work;
  std::condition_variable space;  // a buffer free again, or running cleared
  // Every receive not yet printed, in the order the relays took their places
  // before forwarding it; room for every buffer of both relays. Only a
  // forwarded run at its front may be printed.
  std::vector<Received> queue;
  // One thread at a time prints and logs, from the front of the queue, so
  // that the output keeps the order in which the chunks were forwarded.
  bool reporting = false;
  int relaysEnded = 0;
  int sendsStuck = 0;  // relays whose destination has taken nothing for a while

  // Whether the front of the queue may be printed; with the lock held.
  bool reportable() const { return !queue.empty() && queue.front().forwarded; }
  // Whether the front is still being sent while forwarded chunks of the other
  // direction wait behind it (a relay has one receive at most in a send, its
  // last one); with the lock held.
  bool overtakable() const {
    return queue.size() >= 2 && !queue.front().forwarded && queue[1].forwarded;
  }
  bool printable() const { return reportable() || overtakable(); }
  // Whether the quiet limit applies; with the lock held.
  bool quietCounts() const { return relaysEnded > 0 || sendsStuck > 0; }

  void moved() { lastMoved.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point lastMove() const {
    return Clock::time_point(Clock::duration(lastMoved.load()));
  }
};

struct Relay {
  Connection& connection;
  const net::Socket& source;
  const net::Socket& destination;
  const Direction& direction;
  // Guarded by connection.mutex: the buffers not in use (room for all of
  // them: the relay's own small one, kept for the connection's life, and the
  // large ones), the large ones held, free or in use, and whether a burst is
  // on. Outside a burst no large buffer is free: each goes back to the system.
  std::vector<Buffer> free;
  std::size_t large = 0;
  bool burst = false;
  bool cannotGrow = false;  // the system gave no large buffer in this burst
  ReportParts parts;        // for the reports in place
  // How much of the receive being forwarded has gone, and whether a send of
  // it is under way; read by a reporter while the forwarding goes on.
  std::atomic<std::size_t> gone{0};
  std::atomic<bool> sending{false};
  bool stuck = false;  // counted in connection.sendsStuck; the relay's own

  Relay(Connection& c, const net::Socket& from, const net::Socket& to, const Direction& d)
      : connection(c), source(from), destination(to), direction(d) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Every buffer is free by the time the relay has ended and all is reported.
  ~Relay() {
    for (const Buffer& b : free) net::releasePages(b.bytes, b.capacity);
  }
};

// Takes what the relay needs for the connection's life. False, with the
// reason, when the system has not got it; may also throw std::bad_alloc.
bool prepare(Relay& relay, const char** reason) {
  relay.free.reserve(kBuffersPerRelay);
  relay.parts.reserve(kReportInPlace / kChunkSize);
  char* own = net::allocatePages(kSmallSize, reason);
  if (own == nullptr) return false;
  relay.free.push_back({own, kSmallSize});
  return true;
}

// Hands a buffer whose bytes have been reported (or that went unused) back
// to its relay, with the lock held. Returns the buffer to give back to the
// system once the lock is released, or an empty one.
Buffer keep(Relay& relay, Buffer buffer) {
  if (buffer.large() && !relay.burst) {
    --relay.large;
    return buffer;
  }
  relay.free.push_back(buffer);
  return {};
}

// Prints and logs a run of receives as their 4096-byte chunks, with a console
// write and a log append for each kChunksPerWrite of them (or fewer, when
// `parts` has room for fewer).
void report(const Connection& connection, std::span<const Received> run, ReportParts& parts) {
  auto write = [&] {
    console::out(std::span<const std::string_view>(parts.console));
    connection.log->append(std::span<const std::string_view>(parts.log));
    parts.console.clear();
    parts.log.clear();
  };
  std::size_t chunks = 0;
  for (const Received& r : run) {
    const std::string_view received(r.buffer.bytes + r.from, r.size - r.from);
    for (std::size_t at = 0; at < received.size(); at += kChunkSize) {
      if (chunks == parts.chunksPerWrite) {
        write();
        chunks = 0;
      }
      const std::string_view chunk = received.substr(at, kChunkSize);
      parts.console.insert(parts.console.end(), {r.relay->direction.consoleTag, chunk, "\n"});
      parts.log.insert(parts.log.end(), {r.relay->direction.logTag, chunk});
      ++chunks;
    }
  }
  if (chunks > 0) write();
}

// The buffer for the next receive: in a burst a large one, made when none is
// free and the relay holds fewer than kLargePerRelay (when the system has
// none to give, the relay goes on with what it has); otherwise its own small
// one. Waits while the buffer it needs is being reported. False once the
// connection is being ended.
bool takeBuffer(Relay& relay, Buffer* taken, bool* burst) {
  Connection& connection = relay.connection;
  std::unique_lock<std::mutex> hold(connection.mutex);
  for (;;) {
    if (!connection.running) return false;
    *burst = relay.burst;
    if (relay.burst) {
      auto large = std::find_if(relay.free.begin(), relay.free.end(),
                                [](const Buffer& b) { return b.large(); });
      if (large == relay.free.end() && relay.large < kLargePerRelay && !relay.cannotGrow) {
        ++relay.large;
        hold.unlock();
        char* bytes = net::allocatePages(kLargeSize, nullptr);
        hold.lock();
        if (bytes != nullptr) {
          *taken = {bytes, kLargeSize};
          return true;
        }
        --relay.large;
        relay.cannotGrow = true;
        continue;
      }
      if (large != relay.free.end()) {
        *taken = *large;
        relay.free.erase(large);
        return true;
      }
    }
    if (!relay.free.empty()) {
      *taken = relay.free.back();
      relay.free.pop_back();
      return true;
    }
    connection.space.wait(hold);
  }
}

void giveBack(Relay& relay, Buffer buffer) {
  Buffer dropped;
  {
    std::lock_guard<std::mutex> hold(relay.connection.mutex);
    dropped = keep(relay, buffer);
  }
  net::releasePages(dropped.bytes, dropped.capacity);
}

void setBurst(Relay& relay, bool on) {
  Buffer dropped[kLargePerRelay];
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> hold(relay.connection.mutex);
    relay.burst = on;
    relay.cannotGrow = false;
    if (!on) {
      auto large = [](const Buffer& b) { return b.large(); };
      for (const Buffer& b : relay.free) {
        if (large(b)) dropped[count++] = b;
      }
      std::erase_if(relay.free, large);
      relay.large -= count;
    }
  }
  for (std::size_t i = 0; i < count; ++i) net::releasePages(dropped[i].bytes, dropped[i].capacity);
}

// A send of `relay` has waited a whole kSendWaitMs without a byte taken, or
// has moved again since: the connection's thread judges quiet while any
// send is stuck. Rare, so that a bulk transfer whose sends often wait for a
// moment pays nothing for it.
void setStuck(Relay& relay, bool stuck) {
  relay.stuck = stuck;
  {
    std::lock_guard<std::mutex> hold(relay.connection.mutex);
    relay.connection.sendsStuck += stuck ? 1 : -1;
  }
  relay.connection.work.notify_one();
}

// Sends every byte, each part that goes counting as movement, however slowly
// the destination reads. False when the destination has gone, or the
// connection is being ended (which shuts the socket down and so ends the
// wait). The sends do not wait themselves, so that `gone` tells exactly what
// has left whenever `sending` is false.
bool forward(Relay& relay, std::string_view bytes) {
  bool sent = true;
  while (!bytes.empty()) {
    relay.sending = true;
    const long n = net::sendReady(relay.destination, bytes.data(), bytes.size());
    if (n > 0) relay.gone += static_cast<std::size_t>(n);
    relay.sending = false;
    if (n == net::kNothingReady) {
      if (!net::waitWritable(relay.destination, kSendWaitMs) && !relay.stuck) {
        setStuck(relay, true);
      }
      continue;
    }
    if (n < 0) {
      sent = false;
      break;
    }
    relay.connection.moved();
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (relay.stuck) setStuck(relay, false);
  }
  if (relay.stuck) setStuck(relay, false);  // a send that failed while stuck
  return sent;
}

void relay(Relay& relay) {
  Connection& connection = relay.connection;
  for (;;) {
    Buffer buffer;
    bool burst;
    if (!takeBuffer(relay, &buffer, &burst)) break;
    const long n = burst ? net::receiveReady(relay.source, buffer.bytes, buffer.capacity)
                         : net::receiveSome(relay.source, buffer.bytes, buffer.capacity);
    if (n == net::kNothingReady) {
      giveBack(relay, buffer);
      // A burst often pauses for a moment; its buffers wait that long.
      if (!net::waitReadable(relay.source, kBurstPauseMs)) setBurst(relay, false);
      continue;
    }
    if (n <= 0) {
      giveBack(relay, buffer);
      break;
    }
    connection.moved();
    const std::size_t size = static_cast<std::size_t>(n);
    if (!burst && size == buffer.capacity) setBurst(relay, true);
    // The chunk's place in the output is taken before it is sent: whatever
    // the destination sends in answer is received only after that, so it is
    // placed, and printed, after this chunk.
    {
      std::lock_guard<std::mutex> hold(connection.mutex);
      relay.gone = 0;
      connection.queue.push_back({&relay, buffer, size, 0, false, true});
    }
    const bool sent = forward(relay, std::string_view(buffer.bytes, size));
    std::unique_lock<std::mutex> hold(connection.mutex);
    // A relay has at most one receive that is not yet forwarded: this one.
    auto mine = std::find_if(connection.queue.begin(), connection.queue.end(),
                             [&](const Received& r) { return r.relay == &relay && !r.forwarded; });
    mine->forwarded = true;
    // Bytes that never left are not shown as relayed.
    if (!sent) mine->size = relay.gone;
    bool wake;
    if (size <= kReportInPlace && !connection.reporting && mine == connection.queue.begin()) {
      const Received received = *mine;
      connection.queue.erase(mine);
      connection.reporting = true;
      hold.unlock();
      report(connection, {&received, 1}, relay.parts);
      connection.moved();
      hold.lock();
      connection.reporting = false;
      const Buffer dropped = keep(relay, buffer);
      // The connection's thread prints what came in meanwhile, and while the
      // quiet limit applies it waits for this report before it judges quiet.
      wake = connection.printable() || connection.quietCounts();
      hold.unlock();
      net::releasePages(dropped.bytes, dropped.capacity);
    } else {
      // Printed by whoever reports now, or by the connection's thread.
      wake = connection.printable() && !connection.reporting;
      hold.unlock();
    }
    if (wake) connection.work.notify_one();
    // The destination has gone: nothing more can be relayed this way.
    if (!sent) break;
  }
  // Pass the end on: the destination reads everything forwarded so far, then
  // the end of the stream, and may answer or close in turn.
  net::shutdownSend(relay.destination);
  {
    std::lock_guard<std::mutex> hold(connection.mutex);
    connection.moved();
    ++connection.relaysEnded;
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
// everything is reported. Once one direction has ended, or while a send is
// stuck, ends the connection when nothing has moved for kQuietLimit; time
// spent printing and logging, here or in a relay, does not count. `run` has
// room for every buffer of both relays.
void reportUntilEnded(Connection& connection, int started, std::vector<Received>& run,
                      ReportParts& parts) {
  bool cut = false;
  std::unique_lock<std::mutex> hold(connection.mutex);
  for (;;) {
    if (connection.printable() && !connection.reporting) {
      connection.reporting = true;
      if (!connection.reportable()) {
        // What has gone of the front, which then goes behind the chunks
        // waiting for it.
        Received front = connection.queue.front();
        // A send under way may already have handed bytes on that the
        // waiting chunks answer; it never waits, so it ends in a moment.
        while (front.relay->sending) std::this_thread::yield();
        const std::size_t gone = front.relay->gone;
        if (gone > front.from) {
          run.push_back({front.relay, front.buffer, gone, front.from, true, false});
          front.from = gone;
        }
        connection.queue.erase(connection.queue.begin());
        connection.queue.push_back(front);
      }
      // The forwarded run at the front; what follows waits for its send.
      auto end = std::find_if(connection.queue.begin(), connection.queue.end(),
                              [](const Received& r) { return !r.forwarded; });
      run.insert(run.end(), connection.queue.begin(), end);
      connection.queue.erase(connection.queue.begin(), end);
      hold.unlock();
      report(connection, run, parts);
      connection.moved();
      hold.lock();
      connection.reporting = false;
      Buffer dropped[2 * kBuffersPerRelay];
      std::size_t count = 0;
      for (const Received& r : run) {
        if (!r.last) continue;
        const Buffer d = keep(*r.relay, r.buffer);
        if (d.bytes != nullptr) dropped[count++] = d;
      }
      run.clear();
      connection.space.notify_all();
      if (count > 0) {
        hold.unlock();
        for (std::size_t i = 0; i < count; ++i) {
          net::releasePages(dropped[i].bytes, dropped[i].capacity);
        }
        hold.lock();
      }
      continue;
    }
    // A relay that has ended reports nothing any more.
    if (connection.relaysEnded == started) break;
    auto ready = [&] {
      return (connection.printable() && !connection.reporting) || connection.relaysEnded == started;
    };
    if (!connection.quietCounts()) {
      connection.work.wait(hold, [&] { return ready() || connection.quietCounts(); });
    } else if (cut) {
      connection.work.wait(hold, ready);
    } else if (connection.reporting) {
      // A relay is printing: a console or log that has stopped taking output
      // holds it there, and that is not the peers' quiet.
      connection.work.wait(hold, [&] { return ready() || !connection.reporting; });
    } else if (!connection.work.wait_until(hold, connection.lastMove() + kQuietLimit,
                                           [&] { return ready() || !connection.quietCounts(); }) &&
               !connection.reporting && Clock::now() >= connection.lastMove() + kQuietLimit) {
      // Tested afresh after the wait: sends, and relays that print in place,
      // do not wake this thread.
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
  Relay to_target(connection, connection.client, connection.target, kClientToTarget);
  Relay to_client(connection, connection.target, connection.client, kTargetToClient);
  std::vector<Received> run;
  ReportParts parts;
  // All the memory the connection needs to its end, taken before the target
  // is called: a system short of memory refuses this connection alone.
  const char* shortage = nullptr;
  try {
    connection.queue.reserve(2 * kBuffersPerRelay);
    run.reserve(2 * kBuffersPerRelay + 1);
    parts.reserve(kChunksPerWrite);
    if (!prepare(to_target, &shortage) || !prepare(to_client, &shortage)) {
      console::err({"[Proxy] Cannot allocate relay buffers: ", shortage, "\n"});
      return;
    }
  } catch (const std::bad_alloc& e) {
    console::err({"[Proxy] Cannot allocate relay buffers: ", e.what(), "\n"});
    return;
  }
  connection.target = net::connectTcp(target_ip, target_port);
  if (!connection.target.valid()) {
    console::err("[Proxy] Connection to target failed\n");
    connection.client.close();
    return;
  }
  console::out("[Proxy] Client connected, proxying...\n");
  connection.running = true;
  connection.moved();

  std::thread client_to_target;
  std::thread target_to_client;
  try {
    client_to_target = std::thread(relayClientToTarget, std::ref(to_target));
    target_to_client = std::thread(relayTargetToClient, std::ref(to_client));
  } catch (const std::exception& e) {
    // std::system_error, or std::bad_alloc for the thread's own state.
    console::err({"[Proxy] Cannot start a relay thread: ", e.what(), "\n"});
    endRelays(connection);
  }
  reportUntilEnded(connection, client_to_target.joinable() + target_to_client.joinable(), run,
                   parts);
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

  net::setThreadStackSize(kThreadStackSize);
  net::limitHeapArenas(kHeapArenas);
  for (;;) {
    net::Socket client = net::acceptConnection(listener, nullptr);
    if (!client.valid()) continue;
    try {
      std::thread(proxySession, std::move(client), target_ip, target_port, &log).detach();
    } catch (const std::exception& e) {
      // std::system_error, or std::bad_alloc for the thread's own state. The
      // client socket is closed either way: by the thread's arguments, or
      // here when they were never made.
      console::err({"[Proxy] Cannot start a connection thread: ", e.what(), "\n"});
    }
  }
}

}  // namespace kestravon
