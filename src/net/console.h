// Standard output and standard error for every thread of every role.
#ifndef KESTRAVON_NET_CONSOLE_H_
#define KESTRAVON_NET_CONSOLE_H_

#include <initializer_list>
#include <span>
#include <string_view>

namespace kestravon::console {

// Writes the parts to standard output as one block, at once: nothing waits in
// a buffer (stdout may be a pipe or a file, and the listening roles end only
// by a signal), and blocks of different threads never mix.
void out(std::string_view block);
void out(std::initializer_list<std::string_view> parts);
void out(std::span<const std::string_view> parts);

// The same for standard error.
void err(std::string_view block);
void err(std::initializer_list<std::string_view> parts);

}  // namespace kestravon::console

#endif  // KESTRAVON_NET_CONSOLE_H_
