// The byte stream under the MQTT connection: a non-blocking TCP socket that connects, reads and writes
// without ever waiting (the connection's thread polls its descriptor). Everything that touches the
// network goes through here, so an encrypted stream can later take its place behind the same calls.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/status.h"

namespace mq::mqtt {

class Socket {
 public:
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

  // The descriptor to poll; -1 when none.
  int fd() const { return fd_; }

  // The outcome of one read or write: bytes moved, or `again` when the socket has nothing to give or
  // no room, or the error (the peer closing the stream is one).
  struct Io {
    size_t n = 0;
    bool again = false;
    base::Status error;
  };
  Io Read(std::span<uint8_t> into);
  // One gathered write of the buffers, as much as the socket takes.
  Io Write(std::span<const iovec> parts);

  // Acknowledges the next bytes received at once instead of delaying the acknowledgement: for a reader
  // that waits for small answers with nothing to send, from a peer that holds its next small write until
  // the previous one is acknowledged (Nagle's algorithm), which a delayed acknowledgement stalls for 40 ms.
  void QuickAck();

  // Ends both directions; the descriptor stays open until destruction.
  void Shutdown();

 private:
  base::Status StartNext();

  int fd_ = -1;
  std::string where_;  // host:port, for errors
  std::vector<std::vector<uint8_t>> addrs_;  // resolved socket addresses, tried in turn
  size_t next_ = 0;
  base::Status lastError_;
};

}  // namespace mq::mqtt
