// TLS for the outbound links, on OpenSSL: the client context a link's settings describe, the check of its
// files made at start-up, and the texts every link uses for a refused handshake or a bad file, so each
// line names the link, the host:port and the TLS library's reason (never key material or a password).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/base/status.h"
#include "runtime/conn/tls/config.h"

typedef struct ssl_ctx_st SSL_CTX;  // NOLINT: OpenSSL's own name, so this header needs no OpenSSL header
typedef struct ssl_st SSL;          // NOLINT

namespace tls {

// An OpenSSL client context: TLS 1.2 or later, the server's chain verified against the CA file (or the
// system's roots), the client certificate and key when given. Immutable once made; shared by the
// connections of one link, any number of threads at once.
class ClientContext {
 public:
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // Loads the files of `config`. Errors are FileError's, for `link` and `where`.
  static base::Result<std::shared_ptr<const ClientContext>> New(const Config& config, std::string_view link,
                                                                std::string_view where);

  // A new connection object of this context for `host` (TCP not yet attached): server name indication
  // for a DNS name, and when `verifyHostname`, the check that the certificate names `host` (an IP
  // address literal is matched against the certificate's IP addresses). Null with the reason on failure.
  base::Result<SSL*> NewConnection(const std::string& host) const;

 private:
  ClientContext(SSL_CTX* ctx, bool verifyHostname) : ctx_(ctx), verifyHostname_(verifyHostname) {}
  SSL_CTX* ctx_;
  bool verifyHostname_;
};

// Gives `ssl` the connected socket `fd` to run over (the descriptor stays the caller's to close). Writes go
// out with MSG_NOSIGNAL: a peer that has gone away is an error of the write, never a SIGPIPE.
base::Status AttachSocket(SSL* ssl, int fd);

// The checks every link makes, applied to a context made elsewhere (a client library's): TLS 1.2 or later,
// no renegotiation, no passphrase prompt for a key, the server's chain verified during the handshake (a
// failure's reason kept for ErrorReason), and with `verifyHostname` the host (DNS name, or IP address
// literal matched to the certificate's IP addresses) named by the certificate.
void ApplyChecks(SSL_CTX* ctx, bool verifyHostname, const std::string& host);

// Reads and parses every file `config` names, as a link would when it connects: a CA file that holds no
// certificate, a certificate without its key (or the reverse), a key that does not match its certificate,
// an encrypted key, or a file that cannot be read is an error naming the link, `where` (host:port) and the
// setting, with the reason. Ok when TLS is off.
base::Status CheckFiles(const Config& config, std::string_view link, std::string_view where);

// "TLS配置错误: 链路=<link>,地址=<where>,<setting>=<path>. <reason>"
base::Status FileError(std::string_view link, std::string_view where, std::string_view setting,
                       std::string_view path, std::string_view reason);

// "TLS握手失败: 链路=<link>,地址=<where>. <reason>"
base::Status HandshakeError(std::string_view link, std::string_view where, std::string_view reason);

// The reason of the calling thread's last OpenSSL failure ("certificate verify failed", ...), with the
// verification result of `ssl` when it has one (else the reason the calling thread's last certificate
// check under ApplyChecks gave); empties the thread's error queue. `fallback` when OpenSSL recorded nothing.
std::string ErrorReason(std::string_view fallback, const SSL* ssl = nullptr);

// The whole content of a file (certificates and keys for libraries that take PEM text); the reason when
// it cannot be read.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace tls
