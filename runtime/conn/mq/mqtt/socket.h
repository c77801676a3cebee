// The byte stream under the MQTT connection: a non-blocking TCP socket that connects, reads and writes
// without ever waiting (the connection's thread polls its descriptor), optionally inside TLS. Everything
// that touches the network goes through here; the client sees the same calls either way.
//
// With TLS, a write copies the gathered buffers (up to kTLSChunk bytes) into the socket's own buffer and
// encrypts them in one SSL_write: the bytes count as written once taken there, as the kernel's send buffer
// takes plain bytes. What the network did not take yet stays in that buffer (Backlogged) and goes first at
// the next Write; until then nothing new is taken, so OpenSSL's retry always sees the same bytes.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/status.h"
#include "runtime/conn/tls/tls.h"

namespace mq::mqtt {

class Socket {
 public:
  // Bytes of plain text taken into one SSL_write at most.
  static constexpr size_t kTLSChunk = 256 * 1024;

  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves `host` (this may block for the resolver) and starts connecting to its first address. The
  // descriptor becomes writable once the attempt has ended: then call FinishConnect.
  static base::Result<Socket> Connect(const std::string& host, int port);

  // After the descriptor became writable: true when connected, false when the attempt failed and the next
  // address of the host is being tried (wait for writable again); the error when no address is left.
  base::Result<bool> FinishConnect();

  // Once connected: starts TLS on the stream with `context` for the host given to Connect. Then call
  // Handshake until it is done.
  base::Status StartTLS(const tls::ClientContext& context, std::string_view link);

  // One step of the TLS handshake: done, or the readiness to wait for (POLLIN or POLLOUT) before the next
  // step; the error (tls::HandshakeError: the link, host:port and OpenSSL's reason) when the server is
  // refused or refuses.
  struct Step {
    bool done = false;
    short wait = 0;
    base::Status error;
  };
  Step Handshake();

  // The descriptor to poll; -1 when none.
  int fd() const { return fd_; }
  // "host:port", as errors name it.
  const std::string& where() const { return where_; }

  // The outcome of one read or write: bytes moved, or `again` when the socket has nothing to give or
  // no room, or the error (the peer closing the stream is one).
  struct Io {
    size_t n = 0;
    bool again = false;
    base::Status error;
  };
  Io Read(std::span<uint8_t> into);
  // One gathered write of the buffers, as much as the socket takes. With TLS: sends the backlog first,
  // then takes up to kTLSChunk bytes of `parts` (none while a backlog remains); empty `parts` only sends
  // the backlog.
  Io Write(std::span<const iovec> parts);

  // TLS: bytes taken by Write that the network has not taken yet; Write must be called again (with or
  // without new bytes). Always false for plain TCP.
  bool Backlogged() const { return !staged_.empty(); }
  // TLS: the last Read could not go on until the socket is writable (the protocol had to send something);
  // Read again once it is.
  bool ReadWantsWrite() const { return readWantsWrite_; }
  // Whether to wait for the socket to become writable on the socket's own account: a backlog the network
  // can take (not one waiting for the peer to send first), or a read that must write.
  bool WantsWritable() const { return (Backlogged() && !writeWantsRead_) || readWantsWrite_; }

  // Acknowledges the next bytes received at once instead of delaying the acknowledgement: for a reader
  // that waits for small answers with nothing to send, from a peer that holds its next small write until
  // the previous one is acknowledged (Nagle's algorithm), which a delayed acknowledgement stalls for 40 ms.
  void QuickAck();

  // Ends both directions (TLS: after a close notification, if the socket takes it at once); the
  // descriptor stays open until destruction.
  void Shutdown();

 private:
  base::Status StartNext();
  void Release();
  Io ReadTLS(std::span<uint8_t> into);
  Io WriteTLS(std::span<const iovec> parts);
  base::Status FlushTLS();

  int fd_ = -1;
  std::string host_;
  std::string where_;  // host:port, for errors
  std::vector<std::vector<uint8_t>> addrs_;  // resolved socket addresses, tried in turn
  size_t next_ = 0;
  base::Status lastError_;
  // TLS alone.
  SSL* ssl_ = nullptr;
  std::string link_;             // the setting's name, for errors
  std::vector<uint8_t> staged_;  // plain bytes taken by Write and not yet all written by SSL_write
  bool readWantsWrite_ = false;
  bool writeWantsRead_ = false;
};

}  // namespace mq::mqtt
