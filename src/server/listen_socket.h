// listen_socket.h
//
// The publisher's listening sockets, opened before the HTTP library takes
// them over, and the socket calls its connection handling makes from
// outside the library: ending a connection, and the texts of an address
// for the logs. One backend file per socket interface. Every routine may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace quorvel::server {

// A TCP socket listening on `host` (an address or a name) and `port` (0: any
// free port), with room for many connections waiting to be accepted. A
// restarted server takes its port back at once; a second server can never
// share it.
struct ListenSocket {
  std::intptr_t Socket = -1;
  int Port = 0;  // the port it listens on
};
Result<ListenSocket> openListenSocket(const std::string& host, int port);
void closeSocket(std::intptr_t socket);

// Ends a connection from outside its owner's thread: its pending and later
// reads and writes fail at once, and the owner closes the socket as usual.
void shutdownSocket(std::intptr_t socket);

// A socket address as "127.0.0.1:5000" or "[::1]:5000"; "-" when it is none
// the publisher knows.
std::string socketAddressText(const void* address);

// The host part of a socket address, as nginx's $remote_addr has it:
// "127.0.0.1" or "::1"; "-" when it is none the publisher knows.
std::string socketHostText(const void* address);

}  // namespace quorvel::server
