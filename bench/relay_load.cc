// Load for a TCP relay on loopback: plays both the client and the target, so
// that the relay under test (or nothing, for a direct connection) sits between
// its two ends.
//
//   relay_load free-port
//   relay_load bulk     <target_port> <connect_port> <bytes>
//   relay_load stream   <target_port> <connect_port> <messages>
//   relay_load pingpong <target_port> <connect_port> <seconds>
//
// The target listens on 127.0.0.1:<target_port>; the client connects to
// 127.0.0.1:<connect_port> (the relay, or the target itself). One result line
// on stdout: "rate=<figure> unit=<unit> ...".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fail("bind");
  if (listen(fd, 16) != 0) fail("listen");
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
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: relay_load free-port\n"
                 "       relay_load bulk|stream|pingpong <target_port> <connect_port> "
                 "<bytes|messages|seconds>\n");
    return 2;
  }
  const int target_port = std::atoi(argv[2]);
  const int connect_port = std::atoi(argv[3]);
  if (mode == "bulk") {
    oneWay(target_port, connect_port, std::string(1 << 20, 'x'),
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
