#include "net/console.h"
#include "roles/roles.h"

namespace kestravon {

// Not built yet.
int proxyHL7(int, const char*, int, const char*) {
  console::err("This role is not available in this build.\n");
  return 1;
}

}  // namespace kestravon
