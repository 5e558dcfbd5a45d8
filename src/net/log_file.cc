#include "net/log_file.h"

#include <mutex>
#include <utility>

#include "net/console.h"
#include "net/platform.h"

namespace kestravon {

namespace {

// An O_APPEND write lands at the end of the file in one piece; the lock
// covers the rare write that the file takes only in part, so that the rest
// still follows directly.
std::mutex& appendLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

LogFile::LogFile(const char* path) {
  if (path == nullptr) return;
  path_ = path;
  fd_ = net::openForAppend(path, &error_);
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)),
      failing_(other.failing_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    error_ = std::move(other.error_);
    failing_ = other.failing_;
  }
  return *this;
}

LogFile::~LogFile() { close(); }

void LogFile::append(std::initializer_list<std::string_view> parts) const {
  append(std::span<const std::string_view>(parts.begin(), parts.size()));
}

void LogFile::append(std::span<const std::string_view> parts) const {
  if (fd_ < 0) return;
  const char* reason = "";
  {
    std::lock_guard<std::mutex> hold(appendLock());
    const bool written = net::writeAll(fd_, parts, &reason);
    const bool report = !written && !failing_;
    failing_ = !written;
    if (!report) return;
  }
  // Once per run of failures: a full disk must not turn every block into a
  // line of its own on standard error.
  console::err({"Failed to write log file: ", path_, ": ", reason, "\n"});
}

void LogFile::close() {
  net::closeDescriptor(fd_);
  fd_ = -1;
}

}  // namespace kestravon
