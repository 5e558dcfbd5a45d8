#include "net/console.h"
#include "roles/roles.h"

namespace kestravon {

// Not built yet.
int runReceiveClient(const char*, int, bool, const char*) {
  console::err("This role is not available in this build.\n");
  return 1;
}

}  // namespace kestravon
