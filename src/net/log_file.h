// Log files: appended to, never truncated, bytes unchanged.
#ifndef KESTRAVON_NET_LOG_FILE_H_
#define KESTRAVON_NET_LOG_FILE_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestravon {

// A role's stream on a log file. A listening role opens one and every one of
// its connections appends through it, so that once the log has opened no
// connection can lose its blocks to a descriptor it failed to get. Each
// append lands whole, never split by or mixed with another append, also of
// another LogFile on the same file. Appends are safe from any thread.
class LogFile {
 public:
  LogFile() = default;
  // Opens `path` for appending, creating the file when missing. A null path
  // opens nothing. On failure isOpen() is false and error() tells why.
  explicit LogFile(const char* path);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool isOpen() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Appends the parts, in order, as one unit, and hands them to the file at
  // once. Does nothing when the stream is not open. A write that fails (a
  // full disk, say) is reported on standard error as "Failed to write log
  // file: <path>: <reason>", once until a later append succeeds again; the
  // caller goes on either way.
  void append(std::string_view block) const { append({block}); }
  void append(std::initializer_list<std::string_view> parts) const;
  void append(std::span<const std::string_view> parts) const;

  void close();

 private:
  int fd_ = -1;
  std::string path_;
  std::string error_;
  // Whether the latest append failed; guarded by the process's append lock.
  mutable bool failing_ = false;
};

}  // namespace kestravon

#endif  // KESTRAVON_NET_LOG_FILE_H_
