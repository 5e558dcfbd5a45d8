// Load for a decoding server: N connections on 127.0.0.1 send the framed
// sample back to back for a while, then close their sending side and wait
// until the server has closed each connection, which it does once it has
// handled everything before the end of the stream.
//
//   server_load <port> <connections> <seconds>
//
// Prints one line: connections, messages sent, seconds from the first send
// until the server had closed the last connection, and messages per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "hl7/mllp.h"

namespace {

using Clock = std::chrono::steady_clock;

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A fixed, modest send buffer keeps what waits in the kernel small, so
  // that the drain at the end measures the server, not the buffers.
  int size = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // A stalled server must not hang the run.
  timeval limit = {120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: server_load <port> <connections> <seconds>\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);

  // Whole frames only: a batch of copies per send call keeps the sender's
  // own cost small beside the server's.
  const std::string frame = kestravon::buildHL7Message();
  constexpr int kBatch = 16;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += frame;

  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(connectLoopback(port));

  std::atomic<long> messages{0};
  std::atomic<bool> failed{false};
  std::latch ready(connections + 1);
  Clock::time_point start;
  const auto duration = std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      ready.arrive_and_wait();
      const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
      long sent = 0;
      while (Clock::now() < stop) {
        if (!sendAll(fd, batch)) {
          std::perror("server_load: send");
          failed = true;
          break;
        }
        sent += kBatch;
      }
      messages += sent;
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      for (;;) {
        ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
        if (n == 0) break;
        if (n < 0) {
          std::perror("server_load: waiting for the server to close");
          failed = true;
          break;
        }
      }
      ::close(fd);
    });
  }
  start = Clock::now();
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "server_load: a connection failed or timed out\n");
    return 1;
  }
  std::printf("connections=%d messages=%ld seconds=%.3f rate=%.0f\n", connections, messages.load(),
              elapsed, static_cast<double>(messages.load()) / elapsed);
  return 0;
}
