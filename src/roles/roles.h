// The five roles. Each runs on the calling thread and returns the process's
// exit code: 1 when a client role cannot make its connection or a listening
// role cannot set up its listener, so that a script sees that nothing was
// sent or served; 0 for every other end (the sender's failed send once its
// peer has gone, the receive client's device closing). The listening roles
// otherwise never return. Texts passed in must live as long as the process.
#ifndef KESTRAVON_ROLES_ROLES_H_
#define KESTRAVON_ROLES_ROLES_H_

namespace kestravon {

// Sends the framed sample message to `ip`:`port` once a second until a send
// fails.
int sendHL7(const char* ip, int port);

// Decoding server: prints (and logs, given a path) the raw dump, or with
// `verbose` the YAML-like decode, of every chunk any peer sends.
int runServer(int port, bool verbose, const char* logfile);

// Receive client: connects to a device, reports heartbeats, dumps every other
// chunk and answers it with an ACK packet unless `suppressAck`.
int runReceiveClient(const char* ip, int port, bool suppressAck, const char* logfile);

// Simulated BC5000 device: heartbeats and broadcasts to every client, and
// judges their ACK packets.
int runSimulatedBC5000Server(int port);

// Relays each accepted client to `target_ip`:`target_port`, printing and
// logging both directions.
int proxyHL7(int listen_port, const char* target_ip, int target_port, const char* logfile);

}  // namespace kestravon

#endif  // KESTRAVON_ROLES_ROLES_H_
