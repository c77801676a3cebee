/*
 * Runs one TCP connection on a non-blocking descriptor, in the clear or through OpenSSL. Connect
 * starts an attempt, FinishConnect settles it or moves on to the next address, and for TLS
 * StartTLS and repeated Handshake calls follow before Read and Write. Whether ssl_ is null picks
 * the plain or the TLS path. On the TLS path staged_ holds bytes already reported as taken but not
 * yet accepted by OpenSSL, and two flags record when a read waits for writability or a write for
 * readability.
 */
#include "runtime/conn/mq/mqtt/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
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

Socket::~Socket() { Release(); }

void Socket::Release() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// The source is left with descriptor -1 and a null ssl_, so its destructor has nothing to release.
Socket::Socket(Socket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      host_(std::move(o.host_)),
      where_(std::move(o.where_)),
      addrs_(std::move(o.addrs_)),
      next_(o.next_),
      lastError_(std::move(o.lastError_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      link_(std::move(o.link_)),
      staged_(std::move(o.staged_)),
      readWantsWrite_(o.readWantsWrite_),
      writeWantsRead_(o.writeWantsRead_) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // What this object holds must go before it is overwritten, or the descriptor and TLS state
    // would leak; the check above keeps a self-move from releasing its own.
    Release();
    fd_ = std::exchange(o.fd_, -1);
    host_ = std::move(o.host_);
    where_ = std::move(o.where_);
    addrs_ = std::move(o.addrs_);
    next_ = o.next_;
    lastError_ = std::move(o.lastError_);
    ssl_ = std::exchange(o.ssl_, nullptr);
    link_ = std::move(o.link_);
    staged_ = std::move(o.staged_);
    readWantsWrite_ = o.readWantsWrite_;
    writeWantsRead_ = o.writeWantsRead_;
  }
  return *this;
}

base::Result<Socket> Socket::Connect(const std::string& host, int port) {
  Socket s;
  s.host_ = host;
  s.where_ = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // Name resolution blocks the caller, unlike the connect that follows.
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Errorf("dial tcp {}: {}", s.where_, gai_strerror(rc));
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(a->ai_addr);
    // The raw address bytes are copied because the list is freed below, while FinishConnect may
    // need later addresses.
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
    // next_ moves before the attempt, so an address is tried once however the attempt ends, across
    // calls too.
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
    // EINPROGRESS is the normal outcome of a non-blocking connect; FinishConnect learns later how
    // it ended.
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

// To be called once the descriptor is writable, since SO_ERROR also reads 0 while the attempt is
// still going. True means connected; false means a new socket is connecting to another address, so
// the caller must wait again, on the new descriptor.
base::Result<bool> Socket::FinishConnect() {
  int err = 0;
  socklen_t n = sizeof err;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
  if (err == 0) return true;
  lastError_ = base::Errorf("dial tcp {}: {}", where_, ErrnoText(err));
  if (base::Status st = StartNext(); !st.ok()) return st;
  return false;
}

base::Status Socket::StartTLS(const tls::ClientContext& context, std::string_view link) {
  link_ = link;
  auto ssl = context.NewConnection(host_);
  if (!ssl) return tls::HandshakeError(link_, where_, ssl.error().message());
  ssl_ = *ssl;
  // Needs the connected descriptor, since StartNext would replace fd_. On failure ssl_ stays set
  // and Release frees it.
  if (base::Status st = tls::AttachSocket(ssl_, fd_); !st.ok()) return tls::HandshakeError(link_, where_, st.message());
  return base::Status::Ok();
}

Socket::Step Socket::Handshake() {
  // SSL_get_error consults the thread's error queue, so old entries would be taken for this call's
  // failure; errno is zeroed to tell a plain close from a system error.
  ERR_clear_error();
  errno = 0;
  const int r = SSL_connect(ssl_);
  if (r == 1) return {true};
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) return {false, POLLIN};
  if (err == SSL_ERROR_WANT_WRITE) return {false, POLLOUT};
  std::string fallback = "the server closed the connection during the handshake";
  if (err == SSL_ERROR_SYSCALL && errno != 0) fallback = ErrnoText(errno);
  return {false, 0, tls::HandshakeError(link_, where_, tls::ErrorReason(fallback, ssl_))};
}

Socket::Io Socket::Read(std::span<uint8_t> into) {
  if (ssl_ != nullptr) return ReadTLS(into);
  for (;;) {
    // The span must not be empty, because recv then returns 0, which is read below as the broker
    // closing.
    ssize_t n = recv(fd_, into.data(), into.size(), 0);
    if (n > 0) return {static_cast<size_t>(n)};
    if (n == 0) return {0, false, base::Errorf("the broker closed the connection")};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, base::Errorf("read tcp {}: {}", where_, ErrnoText(errno))};
  }
}

// Reads records until `into` is full or nothing is left to decrypt: a read that returns less than asked
// leaves nothing behind in OpenSSL, so waiting for the descriptor to be readable again is right.
Socket::Io Socket::ReadTLS(std::span<uint8_t> into) {
  readWantsWrite_ = false;
  size_t got = 0;
  while (got < into.size()) {
    size_t n = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(ssl_, into.data() + got, into.size() - got, &n);
    if (r == 1) {
      got += n;
      writeWantsRead_ = false;  // the peer sent something: a write that waited for it may go on
      continue;
    }
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_WANT_WRITE) {
      readWantsWrite_ = true;
      break;
    }
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
      return {0, false, base::Errorf("the broker closed the connection")};
    }
    std::string fallback = err == SSL_ERROR_SYSCALL ? ErrnoText(errno) : "TLS error";
    return {0, false, base::Errorf("read tls {}: {}", where_, tls::ErrorReason(fallback, nullptr))};
  }
  return {got, got == 0};
}

Socket::Io Socket::Write(std::span<const iovec> parts) {
  if (ssl_ != nullptr) return WriteTLS(parts);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(parts.data());
  m.msg_iovlen = parts.size();
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that by
    // default ends the process. The call may take part of the bytes; the caller goes on from the
    // returned count.
    ssize_t n = sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), n == 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
    return {0, false, base::Errorf("write tcp {}: {}", where_, ErrnoText(errno))};
  }
}

Socket::Io Socket::WriteTLS(std::span<const iovec> parts) {
  // Left-over bytes were already counted in an earlier result, so they go first and are not
  // counted again. A call with no parts therefore just flushes them.
  if (!staged_.empty()) {
    if (base::Status st = FlushTLS(); !st.ok()) return {0, false, st};
    if (!staged_.empty()) return {0, true};
  }
  for (const iovec& p : parts) {
    const size_t take = std::min(p.iov_len, kTLSChunk - staged_.size());
    const auto* bytes = static_cast<const uint8_t*>(p.iov_base);
    staged_.insert(staged_.end(), bytes, bytes + take);
    if (staged_.size() == kTLSChunk) break;
  }
  const size_t taken = staged_.size();
  if (taken == 0) return {0, false};
  if (base::Status st = FlushTLS(); !st.ok()) return {0, false, st};
  // Counted as taken even if FlushTLS left them staged, so the caller must not pass them again.
  return {taken};
}

// Hands staged_ to OpenSSL in one SSL_write (retried with the same bytes until it completes); empties it
// once the whole of it is written.
base::Status Socket::FlushTLS() {
  size_t n = 0;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_write_ex(ssl_, staged_.data(), staged_.size(), &n);
  if (r == 1) {
    staged_.clear();
    writeWantsRead_ = false;
    return base::Status::Ok();
  }
  const int err = SSL_get_error(ssl_, r);
  // Still Ok: a non-empty staged_ is what tells WriteTLS that the write is unfinished.
  if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
    writeWantsRead_ = err == SSL_ERROR_WANT_READ;
    return base::Status::Ok();
  }
  std::string fallback = err == SSL_ERROR_SYSCALL && errno != 0 ? ErrnoText(errno) : "the connection is closed";
  return base::Errorf("write tls {}: {}", where_, tls::ErrorReason(fallback, nullptr));
}

// Linux does not keep this setting for good, so it has to be renewed whenever it is wanted.
void Socket::QuickAck() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void Socket::Shutdown() {
  // A close notification must not cut into an unfinished write, nor is one sent before the
  // handshake ends.
  if (ssl_ != nullptr && staged_.empty() && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // the close notification, if the socket takes it now; no answer is awaited
    ERR_clear_error();
  }
  // Ends both directions but keeps the descriptor, which Release closes.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace mq::mqtt
