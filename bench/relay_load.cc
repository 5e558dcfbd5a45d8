// Load for a TCP relay on loopback: plays both the client and the target, so
// that the relay under test (or nothing, for a direct connection) sits between
// its two ends.
//
//   relay_load free-port
//   relay_load bulk     <target_port> <connect_port> <bytes> [<write_bytes>]
//   relay_load stream   <target_port> <connect_port> <messages>
//   relay_load pingpong <target_port> <connect_port> <seconds>
//   relay_load idle     <target_port> <connect_port> <connections> <bytes_out> <bytes_back>
//
// The target listens on 127.0.0.1:<target_port>; the client connects to
// 127.0.0.1:<connect_port> (the relay, or the target itself). One result line
// on stdout: "rate=<figure> unit=<unit> ...".
//
// bulk sends <bytes> in writes of <write_bytes> each (1 MiB when left out):
// a relay's rate can depend on how the sender cuts the stream.
//
// idle opens <connections> connections at once, sends <bytes_out> through
// each to the target and <bytes_back> back, every byte checked at its end,
// then prints "ready ..." and holds them open and idle until its standard
// input ends (or a few minutes have passed). Then it ends each connection from
// the client's side, waits until the relay has passed every end on, and
// prints "closed ...".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hl7/ack.h"
#include "hl7/mllp.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "relay_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listenOn(int port, int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fail("bind");
  if (listen(fd, backlog) != 0) fail("listen");
  return fd;
}

// The relay may still be starting: retry for a few seconds.
int connectTo(int port) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    close(fd);
    if (Clock::now() >= deadline) fail("connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void readExactly(int fd, char* buffer, std::size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, buffer, n, 0);
    if (r <= 0) fail("recv");
    buffer += r;
    n -= static_cast<std::size_t>(r);
  }
}

void noDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `total` bytes as `piece` repeated (the last one cut), one send per
// piece, and reports when the target has read them all.
void oneWay(int target_port, int connect_port, const std::string& piece, std::size_t total,
            const char* label) {
  int listener = listenOn(target_port);
  int client = connectTo(connect_port);
  int target = accept(listener, nullptr, nullptr);
  if (target < 0) fail("accept");
  Clock::time_point finished;
  std::thread sink([&] {
    std::vector<char> buffer(1 << 20);
    std::size_t got = 0;
    while (got < total) {
      ssize_t r = recv(target, buffer.data(), buffer.size(), 0);
      if (r <= 0) fail("recv at the target");
      got += static_cast<std::size_t>(r);
    }
    finished = Clock::now();
  });
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    sendAll(client, std::string_view(piece).substr(0, total - sent));
  }
  sink.join();
  const double seconds = std::chrono::duration<double>(finished - start).count();
  std::printf("rate=%.1f unit=MB/s %s=%.0f/s bytes=%zu seconds=%.3f\n", total / seconds / 1e6,
              label, total / piece.size() / seconds, total, seconds);
  close(client);
  close(target);
  close(listener);
}

// The framed sample one way, its ACK packet back, the next sample once the
// whole packet has come.
void pingPong(int target_port, int connect_port, double seconds) {
  int listener = listenOn(target_port);
  int client = connectTo(connect_port);
  int target = accept(listener, nullptr, nullptr);
  if (target < 0) fail("accept");
  noDelay(client);
  noDelay(target);
  const std::string message = kestravon::buildHL7Message();
  const std::string ack = kestravon::buildAckHL7Packet(message);
  std::thread answerer([&] {
    std::string got(message.size(), '\0');
    for (;;) {
      std::size_t have = 0;
      while (have < got.size()) {
        ssize_t r = recv(target, got.data() + have, got.size() - have, 0);
        if (r <= 0) return;  // the client has finished
        have += static_cast<std::size_t>(r);
      }
      sendAll(target, ack);
    }
  });
  std::string answer(ack.size(), '\0');
  long round_trips = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    sendAll(client, message);
    readExactly(client, answer.data(), answer.size());
    ++round_trips;
    if ((round_trips & 63) == 0) elapsed = secondsSince(start);
  }
  elapsed = secondsSince(start);
  shutdown(client, SHUT_WR);
  answerer.join();
  std::printf("rate=%.0f unit=rt/s round_trips=%ld seconds=%.3f\n", round_trips / elapsed,
              round_trips, elapsed);
  close(client);
  close(target);
  close(listener);
}

// The bytes of connection `index` in direction `way` (0 to the target, 1
// back): a fixed random block, read from a point of its own for each
// connection and direction and XORed with a key of its own, so that bytes
// that land on another connection, out of order or twice do not match. The
// first 4 bytes to the target are the index instead, so that the target can
// tell which connection an accepted socket carries.
class Streams {
 public:
  static constexpr std::size_t kHeader = 4;

  Streams() : block_(kBlock, '\0') {
    std::mt19937_64 generator(20240601);
    for (char& b : block_) b = static_cast<char>(generator());
  }

  void fill(uint32_t index, int way, std::size_t offset, char* out, std::size_t n) const {
    char* at = out;
    walk(index, way, offset, n, [&](const char* from, std::size_t len, char key) {
      for (std::size_t k = 0; k < len; ++k) at[k] = static_cast<char>(from[k] ^ key);
      at += len;
    });
    if (way == 0) {
      for (std::size_t k = offset; k < kHeader && k < offset + n; ++k) {
        out[k - offset] = static_cast<char>(index >> (8 * k));
      }
    }
  }

  // Past the header only.
  bool matches(uint32_t index, int way, std::size_t offset, const char* in, std::size_t n) const {
    unsigned char diff = 0;
    walk(index, way, offset, n, [&](const char* from, std::size_t len, char key) {
      for (std::size_t k = 0; k < len; ++k)
        diff |= static_cast<unsigned char>(in[k] ^ key ^ from[k]);
      in += len;
    });
    return diff == 0;
  }

 private:
  static constexpr std::size_t kBlock = (1 << 20) + 4093;

  template <typename F>
  void walk(uint32_t index, int way, std::size_t offset, std::size_t n, F each) const {
    const char key = static_cast<char>(index * 31 + static_cast<uint32_t>(way) * 7 + 1);
    std::size_t at = (offset + index * 4099ull + static_cast<std::size_t>(way) * 65537ull) % kBlock;
    while (n > 0) {
      const std::size_t len = std::min(n, kBlock - at);
      each(&block_[at], len, key);
      n -= len;
      at = 0;
    }
  }

  std::string block_;
};

[[noreturn]] void failOn(const char* what, std::size_t index) {
  std::fprintf(stderr, "relay_load: connection %zu: %s\n", index, what);
  std::exit(1);
}

// Raises the soft descriptor limit to `need`, or stops with the reason.
void needDescriptors(rlim_t need, int connections) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
  if (limit.rlim_cur >= need) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) {
    std::fprintf(stderr,
                 "relay_load: %d connections need %llu descriptors, and the hard limit is %llu "
                 "(ulimit -Hn)\n",
                 connections, static_cast<unsigned long long>(need),
                 static_cast<unsigned long long>(limit.rlim_max));
    std::exit(1);
  }
  limit.rlim_cur = need;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
}

// Waits until `done` holds, polling; stops with `what` after `limit`.
template <typename F>
void waitUntil(F done, std::chrono::seconds limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "relay_load: %s\n", what);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The target's end of one connection; owned by the target thread.
struct TargetEnd {
  int fd;
  uint32_t index = 0;
  std::size_t got = 0;   // bytes received, the header included
  std::size_t sent = 0;  // bytes of the answer sent
  bool answered = false;
};

void idle(int target_port, int connect_port, int connections, std::size_t bytes_out,
          std::size_t bytes_back) {
  constexpr auto kStepLimit = std::chrono::seconds(60);
  // The most that idle connections are held when standard input never ends.
  constexpr int kHoldLimitMs = 300 * 1000;
  // Connections handed to the relay and not yet passed on to the target: the
  // relay accepts and connects onward one at a time.
  constexpr int kInFlight = 32;
  needDescriptors(static_cast<rlim_t>(2 * connections + 64), connections);
  const Streams streams;

  const int listener = listenOn(target_port, 4096);
  fcntl(listener, F_SETFL, O_NONBLOCK);
  const int poller = epoll_create1(0);
  if (poller < 0) fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

  std::atomic<int> accepted{0};  // by the target
  std::atomic<int> answered{0};  // all received and the whole answer sent
  std::atomic<int> ended{0};     // the end of stream seen by the target
  std::atomic<bool> releasing{false};
  std::atomic<bool> stop{false};

  // The target: every connection's end on one thread.
  std::thread target([&] {
    std::vector<std::unique_ptr<TargetEnd>> ends;
    std::vector<char> buffer(256 * 1024);
    std::vector<char> answer(64 * 1024);
    auto sendAnswer = [&](TargetEnd& end) {
      while (end.sent < bytes_back) {
        const std::size_t n = std::min(answer.size(), bytes_back - end.sent);
        streams.fill(end.index, 1, end.sent, answer.data(), n);
        const ssize_t r = send(end.fd, answer.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
          epoll_event more{};
          more.events = EPOLLIN | EPOLLOUT;
          more.data.ptr = &end;
          epoll_ctl(poller, EPOLL_CTL_MOD, end.fd, &more);
          return;
        }
        if (r < 0) failOn("send at the target failed", end.index);
        end.sent += static_cast<std::size_t>(r);
      }
      epoll_event in{};
      in.events = EPOLLIN;
      in.data.ptr = &end;
      epoll_ctl(poller, EPOLL_CTL_MOD, end.fd, &in);
      end.answered = true;
      ++answered;
    };
    auto receive = [&](TargetEnd& end) {
      for (;;) {
        const ssize_t r = recv(end.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r < 0) failOn("receive at the target failed", end.index);
        if (r == 0) {
          if (!releasing) failOn("ended before the client ended it", end.index);
          if (end.got != bytes_out || !end.answered) failOn("ended early", end.index);
          epoll_ctl(poller, EPOLL_CTL_DEL, end.fd, nullptr);
          close(end.fd);
          ++ended;
          return;
        }
        const char* bytes = buffer.data();
        std::size_t n = static_cast<std::size_t>(r);
        if (end.got + n > bytes_out) failOn("the target got more bytes than were sent", end.index);
        for (; end.got < Streams::kHeader && n > 0; ++end.got, ++bytes, --n) {
          end.index |= static_cast<uint32_t>(static_cast<unsigned char>(*bytes)) << (8 * end.got);
        }
        if (end.got == Streams::kHeader && end.index >= static_cast<uint32_t>(connections)) {
          failOn("the target got an index that was never sent", end.index);
        }
        if (n > 0 && !streams.matches(end.index, 0, end.got, bytes, n)) {
          failOn("the target got other bytes than were sent", end.index);
        }
        end.got += n;
        if (end.got == bytes_out && end.sent == 0 && !end.answered) sendAnswer(end);
      }
    };
    epoll_event events[256];
    while (!stop) {
      const int n = epoll_wait(poller, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            ends.push_back(std::make_unique<TargetEnd>(TargetEnd{fd}));
            epoll_event in{};
            in.events = EPOLLIN;
            in.data.ptr = ends.back().get();
            epoll_ctl(poller, EPOLL_CTL_ADD, fd, &in);
            ++accepted;
          }
          continue;
        }
        TargetEnd& end = *static_cast<TargetEnd*>(events[i].data.ptr);
        if (events[i].events & EPOLLOUT) sendAnswer(end);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(end);
      }
    }
  });

  const auto start = Clock::now();
  std::vector<int> clients;
  for (int i = 0; i < connections; ++i) {
    waitUntil([&] { return i - accepted < kInFlight; }, kStepLimit,
              "the relay stopped passing connections on to the target");
    const int fd = connectTo(connect_port);
    // A relay that stops relaying fails the run instead of holding it.
    const timeval limit = {static_cast<time_t>(kStepLimit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    clients.push_back(fd);
  }
  waitUntil([&] { return accepted == connections; }, kStepLimit,
            "the relay did not pass every connection on to the target");
  const double connect_seconds = secondsSince(start);

  // A few clients at a time, each its connections one after the other.
  const auto transfer_start = Clock::now();
  const int workers = std::min(connections, 8);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<char> buffer(256 * 1024);
      for (int i = w; i < connections; i += workers) {
        const auto index = static_cast<uint32_t>(i);
        for (std::size_t at = 0; at < bytes_out;) {
          const std::size_t n = std::min(buffer.size(), bytes_out - at);
          streams.fill(index, 0, at, buffer.data(), n);
          sendAll(clients[i], std::string_view(buffer.data(), n));
          at += n;
        }
        for (std::size_t got = 0; got < bytes_back;) {
          const ssize_t r =
              recv(clients[i], buffer.data(), std::min(buffer.size(), bytes_back - got), 0);
          if (r <= 0) failOn("the answer stopped short", index);
          if (!streams.matches(index, 1, got, buffer.data(), static_cast<std::size_t>(r))) {
            failOn("the client got other bytes than the target sent", index);
          }
          got += static_cast<std::size_t>(r);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  waitUntil([&] { return answered == connections; }, kStepLimit,
            "the target did not get every byte");
  const double transfer_seconds = secondsSince(transfer_start);
  std::printf(
      "ready connections=%d bytes_out=%zu bytes_back=%zu connect_seconds=%.3f "
      "transfer_seconds=%.3f rate=%.1f unit=MB/s\n",
      connections, bytes_out, bytes_back, connect_seconds, transfer_seconds,
      static_cast<double>(connections) * static_cast<double>(bytes_out + bytes_back) /
          transfer_seconds / 1e6);
  std::fflush(stdout);

  // Idle until standard input ends.
  const auto hold_start = Clock::now();
  for (char c[256];;) {
    pollfd p = {0, POLLIN, 0};
    const int left =
        kHoldLimitMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            Clock::now() - hold_start)
                                            .count());
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    if (read(0, c, sizeof(c)) <= 0) break;
  }

  // Each end passed on: the client's to the target, the target's back.
  const auto close_start = Clock::now();
  releasing = true;
  for (int fd : clients) shutdown(fd, SHUT_WR);
  for (int i = 0; i < connections; ++i) {
    char c;
    const ssize_t r = recv(clients[i], &c, 1, 0);
    if (r > 0) failOn("the client got bytes after the answer", static_cast<std::size_t>(i));
    if (r < 0) failOn("the relay did not pass the target's end on", static_cast<std::size_t>(i));
    close(clients[i]);
  }
  waitUntil([&] { return ended == connections; }, kStepLimit,
            "the relay did not pass every client's end on");
  stop = true;
  target.join();
  close(poller);
  close(listener);
  std::printf("closed connections=%d seconds=%.3f\n", connections, secondsSince(close_start));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "free-port") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fail("bind");
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    close(fd);
    return 0;
  }
  if (mode == "idle" && argc == 7) {
    const int connections = std::atoi(argv[4]);
    const std::size_t bytes_out = std::strtoull(argv[5], nullptr, 10);
    if (connections < 1 || bytes_out < 4) {
      std::fprintf(stderr, "relay_load: idle needs a connection and 4 bytes out at least\n");
      return 2;
    }
    idle(std::atoi(argv[2]), std::atoi(argv[3]), connections, bytes_out,
         std::strtoull(argv[6], nullptr, 10));
    return 0;
  }
  if (argc != 5 && !(mode == "bulk" && argc == 6)) {
    std::fprintf(stderr,
                 "usage: relay_load free-port\n"
                 "       relay_load bulk <target_port> <connect_port> <bytes> [<write_bytes>]\n"
                 "       relay_load stream|pingpong <target_port> <connect_port> "
                 "<messages|seconds>\n"
                 "       relay_load idle <target_port> <connect_port> <connections> "
                 "<bytes_out> <bytes_back>\n");
    return 2;
  }
  const int target_port = std::atoi(argv[2]);
  const int connect_port = std::atoi(argv[3]);
  if (mode == "bulk") {
    const std::size_t write_bytes = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1 << 20;
    if (write_bytes == 0) {
      std::fprintf(stderr, "relay_load: bulk needs writes of 1 byte at least\n");
      return 2;
    }
    oneWay(target_port, connect_port, std::string(write_bytes, 'x'),
           std::strtoull(argv[4], nullptr, 10), "writes");
  } else if (mode == "stream") {
    const std::string message = kestravon::buildHL7Message();
    oneWay(target_port, connect_port, message, message.size() * std::strtoull(argv[4], nullptr, 10),
           "messages");
  } else if (mode == "pingpong") {
    pingPong(target_port, connect_port, std::atof(argv[4]));
  } else {
    std::fprintf(stderr, "relay_load: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
