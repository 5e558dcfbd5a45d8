// Simulated BC5000 device: pushes heartbeats and the sample result to every
// client that has ever connected, and judges the ACK packet each one returns.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hl7/mllp.h"
#include "net/console.h"
#include "net/conventions.h"
#include "net/platform.h"
#include "roles/roles.h"

namespace kestravon {

namespace {

constexpr char kHeartbeat = 0x02;
constexpr auto kHeartbeatPause = std::chrono::seconds(3);
constexpr auto kBroadcastPause = std::chrono::seconds(5);
constexpr int kAckWaitMs = 2000;
// Both loops send with clientsMutex held. A client that stays connected but
// stops reading would, once its buffers are full, block that send and with it
// every other client and every registration; a bounded send fails instead.
// It costs a pass no more than a client that never answers.
constexpr int kSendTimeoutSeconds = 2;
// An answer is read with one receive of at most this many bytes.
constexpr std::size_t kAckCapacity = 4095;

// One registered client. Entries are never removed: a client that has gone
// is tried again in every pass and reported as it always was. Its socket,
// though, is closed once a send finds the connection gone for good, so that
// clients that come and go do not use up the process's descriptors.
struct ClientInfo {
  net::Socket clientSocket;
  std::string clientIp;
};

// Sends to one client; false when the send failed.
bool sendTo(ClientInfo& client, std::string_view bytes) {
  const net::SendResult result = net::trySendAll(client.clientSocket, bytes);
  // Every later send fails just the same on the closed socket.
  if (result == net::SendResult::kConnectionGone) client.clientSocket.close();
  return result == net::SendResult::kSent;
}

bool isValidAck(std::string_view answer) {
  return answer.find("MSH") != std::string_view::npos &&
         answer.find("ACK") != std::string_view::npos &&
         answer.find("MSA|AA") != std::string_view::npos;
}

void heartbeatLoop(std::vector<ClientInfo>& clients, std::mutex& clientsMutex) {
  const std::string_view beat(&kHeartbeat, 1);
  for (;;) {
    std::this_thread::sleep_for(kHeartbeatPause);
    std::lock_guard<std::mutex> hold(clientsMutex);
    for (ClientInfo& client : clients) sendTo(client, beat);
  }
}

// Waits for one client's answer to the message just sent and reports it.
void judgeAnswer(const ClientInfo& client) {
  if (!net::waitReadable(client.clientSocket, kAckWaitMs)) {
    console::out("No ACK received from client (timeout).\n");
    return;
  }
  char buffer[kAckCapacity];
  const long n = net::receiveSome(client.clientSocket, buffer, sizeof(buffer));
  if (n <= 0) {
    console::out("No ACK received (connection closed or empty).\n");
    return;
  }
  const std::string_view answer(buffer, static_cast<std::size_t>(n));
  console::out({"Received ACK from client: ", answer, "\n",
                isValidAck(answer) ? "ACK packet is valid.\n" : "ACK packet is INVALID!\n"});
}

void broadcastLoop(std::vector<ClientInfo>& clients, std::mutex& clientsMutex) {
  for (;;) {
    std::this_thread::sleep_for(kBroadcastPause);
    const std::string message = buildHL7Message();
    // Held for the whole pass, waits included, so that no heartbeat slips in
    // between a message and the answer it is waiting for.
    std::lock_guard<std::mutex> hold(clientsMutex);
    for (ClientInfo& client : clients) {
      if (!sendTo(client, message)) {
        console::out({"Send HL7 failed for client ", client.clientIp, "\n"});
        continue;
      }
      console::out({"Sent HL7 message to client ", client.clientIp, "\n"});
      judgeAnswer(client);
    }
  }
}

}  // namespace

int runSimulatedBC5000Server(int port) {
  int banner_port;
  net::Socket listener = openListener(port, &banner_port);
  if (!listener.valid()) return 1;
  const std::string addresses = addressLine(net::getLocalIPList());
  console::out(
      {"Simulated BC5000 server listening on port ", std::to_string(banner_port), "\n", addresses});

  // Shared with the two loops for the life of the process: this function
  // never returns once they run.
  std::vector<ClientInfo> clients;
  std::mutex clientsMutex;
  std::thread(heartbeatLoop, std::ref(clients), std::ref(clientsMutex)).detach();
  std::thread(broadcastLoop, std::ref(clients), std::ref(clientsMutex)).detach();

  for (;;) {
    std::string ip;
    net::Socket socket = net::acceptConnection(listener, &ip);
    if (!socket.valid()) continue;
    net::setSendTimeout(socket, kSendTimeoutSeconds);
    std::size_t total;
    {
      // Waits while a pass runs: a new client joins between passes.
      std::lock_guard<std::mutex> hold(clientsMutex);
      clients.push_back(ClientInfo{std::move(socket), ip});
      total = clients.size();
    }
    console::out({"Client connected: ", ip, ". Total: ", std::to_string(total), "\n"});
  }
}

}  // namespace kestravon
