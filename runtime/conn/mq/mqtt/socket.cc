#include "runtime/conn/mq/mqtt/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace mq::mqtt {

namespace {

std::string ErrnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

Socket::Socket(Socket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      where_(std::move(o.where_)),
      addrs_(std::move(o.addrs_)),
      next_(o.next_),
      lastError_(std::move(o.lastError_)) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    where_ = std::move(o.where_);
    addrs_ = std::move(o.addrs_);
    next_ = o.next_;
    lastError_ = std::move(o.lastError_);
  }
  return *this;
}

base::Result<Socket> Socket::Connect(const std::string& host, int port) {
  Socket s;
  s.where_ = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Errorf("dial tcp {}: {}", s.where_, gai_strerror(rc));
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(a->ai_addr);
    s.addrs_.emplace_back(bytes, bytes + a->ai_addrlen);
  }
  freeaddrinfo(list);
  if (base::Status st = s.StartNext(); !st.ok()) return st;
  return s;
}

// Starts a non-blocking connect to the next address that lets one start; the error of the last attempt
// when none is left.
base::Status Socket::StartNext() {
  while (next_ < addrs_.size()) {
    const auto& addr = addrs_[next_++];
    const auto* sa = reinterpret_cast<const sockaddr*>(addr.data());
    if (fd_ >= 0) close(fd_);
    fd_ = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      lastError_ = base::Errorf("dial tcp {}: {}", where_, ErrnoText(errno));
      continue;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, sa, static_cast<socklen_t>(addr.size())) == 0 || errno == EINPROGRESS) {
      return base::Status::Ok();
    }
    lastError_ = base::Errorf("dial tcp {}: {}", where_, ErrnoText(errno));
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  return lastError_.ok() ? base::Errorf("dial tcp {}: no address", where_) : lastError_;
}

base::Result<bool> Socket::FinishConnect() {
  int err = 0;
  socklen_t n = sizeof err;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
  if (err == 0) return true;
  lastError_ = base::Errorf("dial tcp {}: {}", where_, ErrnoText(err));
  if (base::Status st = StartNext(); !st.ok()) return st;
  return false;
}

Socket::Io Socket::Read(std::span<uint8_t> into) {
  for (;;) {
    ssize_t n = recv(fd_, into.data(), into.size(), 0);
    if (n > 0) return {static_cast<size_t>(n)};
    if (n == 0) return {0, false, base::Errorf("the broker closed the connection")};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, base::Errorf("read tcp {}: {}", where_, ErrnoText(errno))};
  }
}

Socket::Io Socket::Write(std::span<const iovec> parts) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(parts.data());
  m.msg_iovlen = parts.size();
  for (;;) {
    ssize_t n = sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), n == 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, base::Errorf("write tcp {}: {}", where_, ErrnoText(errno))};
  }
}

void Socket::QuickAck() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void Socket::Shutdown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace mq::mqtt
