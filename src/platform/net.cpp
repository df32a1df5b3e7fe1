/*
 * Wraps POSIX socket calls for the host's TCP traffic: listeners on loopback or on every
 * interface, loopback connects, a wake pipe for poll loops, and send and receive helpers that
 * retry EINTR. Each call that makes a socket first ignores SIGPIPE, and the sends also pass
 * MSG_NOSIGNAL, so a peer that went away shows up as a failed send. ListenLoopback asks a
 * mutex-guarded test override first. SendAllParts moves the caller's iovec array forward in place
 * as bytes leave.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform::net {

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

namespace {

std::mutex g_listenOverrideLock;

// Made on the heap and never freed, so the override stays usable by calls that run while statics
// are destroyed.
ListenFn& ListenOverride() {
  static auto* fn = new ListenFn;
  return *fn;
}

}  // namespace

void SetListenForTesting(ListenFn listen) {
  std::lock_guard<std::mutex> lock(g_listenOverrideLock);
  ListenOverride() = std::move(listen);
}

namespace {

// A TCP socket with SO_REUSEADDR bound to address:port and listening; -1 on any failure.
int ListenIpv4(uint32_t address, uint16_t port, int socketFlags, int backlog, uint16_t* boundPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, IPPROTO_TCP);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  // In-out for getsockname: the size of addr on the way in, what the kernel filled on the way out.
  socklen_t len = sizeof addr;
  // getsockname reads back the port the kernel chose when port is 0, which is how ListenLoopback
  // learns its port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *boundPort = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int ListenLoopback(int backlog, uint16_t* port) {
  IgnoreSigpipe();
  {
    std::lock_guard<std::mutex> lock(g_listenOverrideLock);
    // The override runs while the lock is held, so a test listener that calls SetListenForTesting
    // would deadlock.
    if (ListenOverride()) return ListenOverride()(backlog, port);
  }
  return ListenIpv4(INADDR_LOOPBACK, 0, SOCK_NONBLOCK, backlog, port);
}

int ListenAnyIpv4(uint16_t port, int backlog, uint16_t* boundPort) {
  IgnoreSigpipe();
  return ListenIpv4(INADDR_ANY, port, 0, backlog, boundPort);
}

std::string PeerIpv4(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = {};
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
      inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) {
    // Also covers an IPv6 or Unix-domain peer, whose family is not AF_INET.
    return "0.0.0.0";
  }
  return text;
}

int ConnectLoopback(uint16_t port) {
  IgnoreSigpipe();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool MakeWakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

void WakeUp(int writeFd) {
  const char byte = 1;
  ssize_t n;
  do {
    n = write(writeFd, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

WaitResult WaitReadable(int fd, int wakeFd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so each retry after EINTR waits only for the time left. A negative
  // timeout leaves wait at -1, meaning no limit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    // With no wake descriptor, only fd is polled and fds[1] is never looked at.
    int n = poll(fds, wakeFd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    if (n == 0) return WaitResult::TimedOut;
    // A wake wins over readable data when both are ready in the same poll.
    if (wakeFd >= 0 && fds[1].revents) return WaitResult::Woken;
    return WaitResult::Ready;  // readable, hung up or in error: the next recv tells which
  }
}

int AcceptConnection(int listenFd) { return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

bool SendAll(int fd, const void* bytes, size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 counts as a failure, so a stalled socket cannot spin this loop
    // forever.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SendNow(int fd, const void* bytes, size_t length) {
  ssize_t n;
  do {
    n = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A partial send is false, yet the bytes that did go out stay sent: the stream is then out of
  // step for the caller.
  return n >= 0 && static_cast<size_t>(n) == length;
}

bool SendAllParts(int fd, iovec* parts, int count, SendHold hold) {
  const int flags = MSG_NOSIGNAL | (hold == SendHold::kForMore ? MSG_MORE : 0);
  int first = 0;
  while (first < count) {
    // Empty parts are skipped up front, so sendmsg is never called with nothing left to send.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = sendmsg(fd, &message, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Step over what went out, across the parts.
    size_t sent = static_cast<size_t>(n);
    // Example: parts of 10 and 20 bytes, and sendmsg sends 15. The first part is zeroed, first
    // becomes 1 and sent is 5. The second part's base then moves 5 bytes on and its length drops
    // to 15.
    while (first < count && sent >= parts[first].iov_len) {
      sent -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
      parts[first].iov_len -= sent;
    }
  }
  return true;
}

bool SendAllPair(int fd, const void* head, size_t headLength, const void* body, size_t bodyLength, SendHold hold) {
  iovec parts[2] = {{const_cast<void*>(head), headLength}, {const_cast<void*>(body), bodyLength}};
  return SendAllParts(fd, parts, 2, hold);
}

bool SendAllFromPipe(int fd, int pipeFd, size_t length) {
  while (length > 0) {
    const ssize_t n = splice(pipeFd, nullptr, fd, nullptr, length, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the pipe held fewer than length bytes, so the rest is still owed.
    if (n <= 0) return false;
    length -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t Receive(int fd, void* buffer, size_t length) {
  ssize_t n;
  do {
    n = recv(fd, buffer, length, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReceiveNow(int fd, void* buffer, size_t length) {
  ssize_t n;
  do {
    n = recv(fd, buffer, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Only pushes on a socket that already has TCP_NODELAY, since setting the option is what flushes
// the held bytes.
void PushHeldBytes(int fd) { SetNoDelay(fd); }

void SetSendTimeout(int fd, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  // Example: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_usec = (milliseconds % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ShutdownSocket(int fd) { shutdown(fd, SHUT_RDWR); }

void ShutdownSend(int fd) { shutdown(fd, SHUT_WR); }

void CloseSocket(int fd) { close(fd); }

}  // namespace platform::net
