#include <chrono>
#include <thread>

#include "hl7/mllp.h"
#include "net/console.h"
#include "net/platform.h"
#include "roles/roles.h"

namespace kestravon {

int sendHL7(const char* ip, int port) {
  net::Socket socket = net::connectTcp(ip, port);
  if (!socket.valid()) {
    // Nothing was sent: a script that runs the sender must be able to tell.
    console::err("Connection failed\n");
    return 1;
  }
  // The peer is never read: it learns nothing from us but copies of the
  // sample, and we learn it has gone only when a send fails.
  for (;;) {
    const std::string message = buildHL7Message();
    if (!net::sendAll(socket, message)) {
      console::err("Send failed\n");
      break;
    }
    console::out("HL7 message sent.\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}

}  // namespace kestravon
