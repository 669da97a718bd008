// listen_socket_posix.cc
//
// The listening sockets and address texts on POSIX sockets (getaddrinfo,
// inet_ntop).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/posix_error.h"
#include "server/listen_socket.h"

namespace quorvel::server {

Result<ListenSocket> openListenSocket(const std::string& host, int port) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(host + ": " + ::gai_strerror(rc));
  }
  int lastError = EADDRNOTAVAIL;
  for (auto* a = found; a != nullptr; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    int yes = 1;
    // SO_REUSEADDR lets a restarted server take its port back while old
    // connections linger; without SO_REUSEPORT no second server can share it.
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, SOMAXCONN) != 0) {
      lastError = errno;
      ::close(s);
      continue;
    }
    struct sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    ::getsockname(s, reinterpret_cast<struct sockaddr*>(&bound), &length);
    int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    return ListenSocket{s, boundPort};
  }
  ::freeaddrinfo(found);
  return posixError("bind", host + ":" + service, lastError);
}

void closeSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

void shutdownSocket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

std::string socketHostText(const void* address) {
  const auto* sa = static_cast<const struct sockaddr*>(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return "-";
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &static_cast<const struct sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &static_cast<const struct sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
  }
  return "-";
}

std::string socketAddressText(const void* address) {
  std::string host = socketHostText(address);
  if (host == "-") return host;
  const auto* sa = static_cast<const struct sockaddr*>(address);
  if (sa->sa_family == AF_INET6) {
    return "[" + host + "]:" + std::to_string(ntohs(static_cast<const struct sockaddr_in6*>(address)->sin6_port));
  }
  return host + ":" + std::to_string(ntohs(static_cast<const struct sockaddr_in*>(address)->sin_port));
}

}  // namespace quorvel::server
