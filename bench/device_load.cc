// A scripted device for round-trip benchmarks: sends the framed sample and
// waits for the answer (read up to FS CR) before sending the next copy.
//
//   device_load listen <port> <seconds> <program> [args...]
//       listens on 127.0.0.1:<port>, starts the program (a receive client
//       that connects to it), plays the device for it, then closes the
//       connection and reports the program's CPU time too;
//   device_load connect <port> <seconds>
//       connects to an acknowledging server on 127.0.0.1:<port>;
//   device_load bare <seconds>
//       the same ping-pong against a trivial responder in this process that
//       answers each frame with a fixed ACK packet: the floor of what
//       loopback and two wake-ups cost.
//
// Prints one line: round trips, seconds, round trips per second,
// microseconds per round trip (and the program's CPU microseconds per round
// trip in listen mode).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "hl7/mllp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kEnd = "\x1c\r";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void bounded(int fd) {
  timeval limit = {30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

int listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    die("listen");
  }
  return fd;
}

int acceptBounded(int listener) {
  bounded(listener);  // SO_RCVTIMEO bounds accept too
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) die("accept");
  bounded(fd);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("connect");
  bounded(fd);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the bytes received so far end with FS CR.
bool readAnswer(int fd, std::string& got) {
  got.clear();
  char buffer[4096];
  while (!(got.size() >= 2 && std::string_view(got).substr(got.size() - 2) == kEnd)) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

struct Result {
  long round_trips = 0;
  double seconds = 0;
};

Result pingPong(int fd, double seconds) {
  const std::string frame = kestravon::buildHL7Message();
  std::string answer;
  Result r;
  const auto start = Clock::now();
  const auto stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < stop) {
    if (!sendAll(fd, frame) || !readAnswer(fd, answer)) {
      std::fprintf(stderr, "device_load: the peer stopped answering after %ld round trips\n",
                   r.round_trips);
      std::exit(1);
    }
    ++r.round_trips;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

void print(const Result& r, double cpu_us = -1) {
  std::printf("round_trips=%ld seconds=%.3f rate=%.0f us_per_rt=%.2f", r.round_trips, r.seconds,
              r.round_trips / r.seconds, 1e6 * r.seconds / r.round_trips);
  if (cpu_us >= 0) std::printf(" cpu_us_per_rt=%.2f", cpu_us / r.round_trips);
  std::printf("\n");
}

// What the trivial responder answers: a fixed ACK packet of the sample's size.
const std::string kFixedAck =
    "\x0bMSH|^~\\&|||||20250101000000||ACK^R01|59|P|2.3.1||||||UNICODE\rMSA|AA|59\x1c\r";

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && argc >= 5) {
    const int port = std::atoi(argv[2]);
    const int listener = listenLoopback(port);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(listener);
      ::execvp(argv[4], argv + 4);
      _exit(127);
    }
    const int fd = acceptBounded(listener);
    const Result r = pingPong(fd, std::atof(argv[3]));
    // The device ends the session; the client then ends by itself.
    ::close(fd);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) die("wait4");
    const double cpu_us = 1e6 * (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    print(r, cpu_us);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  if (mode == "connect" && argc == 4) {
    const int fd = connectLoopback(std::atoi(argv[2]));
    print(pingPong(fd, std::atof(argv[3])));
    ::close(fd);
    return 0;
  }
  if (mode == "bare" && argc == 3) {
    const int listener = listenLoopback(0);
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::thread responder([listener] {
      const int fd = acceptBounded(listener);
      std::string got;
      while (readAnswer(fd, got) && sendAll(fd, kFixedAck)) {
      }
      ::close(fd);
    });
    const int fd = connectLoopback(ntohs(a.sin_port));
    print(pingPong(fd, std::atof(argv[2])));
    ::close(fd);
    responder.join();
    return 0;
  }
  std::fprintf(stderr,
               "usage: device_load listen <port> <seconds> <program> [args...]\n"
               "       device_load connect <port> <seconds>\n"
               "       device_load bare <seconds>\n");
  return 2;
}
