#include "net/console.h"

#include <mutex>

#include "net/platform.h"

namespace kestravon::console {

namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

// One lock per stream keeps a block whole even when the descriptor takes it
// in several writes (a full pipe).
std::mutex& lockFor(int fd) {
  static std::mutex out_lock;
  static std::mutex err_lock;
  return fd == kStdout ? out_lock : err_lock;
}

void write(int fd, std::span<const std::string_view> parts) {
  std::lock_guard<std::mutex> hold(lockFor(fd));
  net::writeAll(fd, parts);
}

}  // namespace

void out(std::string_view block) { write(kStdout, {&block, 1}); }
void out(std::initializer_list<std::string_view> parts) {
  write(kStdout, {parts.begin(), parts.size()});
}
void out(std::span<const std::string_view> parts) { write(kStdout, parts); }
void err(std::string_view block) { write(kStderr, {&block, 1}); }
void err(std::initializer_list<std::string_view> parts) {
  write(kStderr, {parts.begin(), parts.size()});
}

}  // namespace kestravon::console
