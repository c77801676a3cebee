/*
 * Turns a link's TLS settings into an OpenSSL client context, and makes connections from it that
 * verify the server. ClientContext::New loads the files and stops at the first bad one;
 * NewConnection then sets the host on each connection, and AttachSocket gives it a descriptor.
 * ApplyChecks holds the rules common to these contexts and to those a client library makes.
 * Failure texts come from OpenSSL's per-thread error queue and from tVerifyError, so ErrorReason
 * has to run on the thread that failed, before other OpenSSL calls there.
 */
#include "runtime/conn/tls/tls.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tls {

namespace {

// Keys are read without a passphrase: an encrypted key fails to load instead of OpenSSL asking for one
// on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Why the calling thread's last certificate check failed; kept by KeepVerifyError, taken by ErrorReason.
thread_local std::string tVerifyError;

// Keeps the first failure until ErrorReason takes it. Returning `ok` unchanged leaves the verdict
// on the certificate to OpenSSL.
int KeepVerifyError(int ok, X509_STORE_CTX* store) {
  if (ok == 0 && tVerifyError.empty()) tVerifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  return ok;
}

// The socket BIO with its write replaced by send(MSG_NOSIGNAL).
int SendNoSignal(BIO* bio, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // BIO_sock_should_retry reads errno, so a value left by an earlier call must not decide the
  // retry when send returns 0.
  errno = 0;
  ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  // A full send buffer on a non-blocking socket (EAGAIN) has to be marked as a retry, or the TLS
  // layer would take it for a broken connection.
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

const BIO_METHOD* NoSignalSocket() {
  // Made once, on first use, and kept for the life of the process. Only the write differs from
  // OpenSSL's socket BIO; its own ctrl function still answers the BIO_get_fd that SendNoSignal
  // relies on.
  static BIO_METHOD* method = [] {
    const BIO_METHOD* plain = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(plain));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(plain));
    BIO_meth_set_create(m, BIO_meth_get_create(plain));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(plain));
    return m;
  }();
  return method;
}

}  // namespace

// Drops this object's reference only: each SSL made from the context holds its own, so a
// connection may outlive the ClientContext.
ClientContext::~ClientContext() { SSL_CTX_free(ctx_); }

base::Result<std::shared_ptr<const ClientContext>> ClientContext::New(const Config& config, std::string_view link,
                                                                      std::string_view where) {
  // ErrorReason reports the earliest queued entry, so leftovers of unrelated calls must go first.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return HandshakeError(link, where, ErrorReason("cannot make a TLS context"));
  // From here the shared pointer owns `raw`, and every early return below frees it.
  std::shared_ptr<ClientContext> ctx(new ClientContext(raw, config.VerifyHostname));
  ApplyChecks(raw, false, "");  // the host is set on each connection

  auto bad = [&](std::string_view setting, const std::string& path, std::string reason) {
    return FileError(link, where, setting, path, reason);
  };
  if (!config.CAFile.empty()) {
    // Reading the file first gives the system's own reason for a missing or unreadable file; the
    // text is dropped and OpenSSL reads the path again.
    if (auto text = ReadFile(config.CAFile); !text) return bad("caFile", config.CAFile, text.error().message());
    if (SSL_CTX_load_verify_file(raw, config.CAFile.c_str()) != 1) {
      return bad("caFile", config.CAFile, ErrorReason("no certificate found"));
    }
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return bad("caFile", "", ErrorReason("the system's certificates cannot be loaded"));
  }
  // True when exactly one of the two is set. The error names the setting that is missing, so a
  // certFile alone is reported against keyFile with an empty path.
  if (config.CertFile.empty() != config.KeyFile.empty()) {
    return config.CertFile.empty() ? bad("certFile", "", "a keyFile needs its certFile")
                                   : bad("keyFile", "", "a certFile needs its keyFile");
  }
  if (!config.CertFile.empty()) {
    if (auto text = ReadFile(config.CertFile); !text) return bad("certFile", config.CertFile, text.error().message());
    if (SSL_CTX_use_certificate_chain_file(raw, config.CertFile.c_str()) != 1) {
      return bad("certFile", config.CertFile, ErrorReason("no certificate found"));
    }
    if (auto text = ReadFile(config.KeyFile); !text) return bad("keyFile", config.KeyFile, text.error().message());
    if (SSL_CTX_use_PrivateKey_file(raw, config.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return bad("keyFile", config.KeyFile, ErrorReason("no unencrypted private key found"));
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
      return bad("keyFile", config.KeyFile, ErrorReason("the key does not match the certificate"));
    }
  }
  return std::shared_ptr<const ClientContext>(std::move(ctx));
}

// The caller owns the returned SSL and must free it. The host is set here and not on the shared
// context, so connections of one context do not affect each other.
base::Result<SSL*> ClientContext::NewConnection(const std::string& host) const {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return base::Errorf("{}", ErrorReason("cannot make a TLS connection"));
  bool ok = true;
  if (IsIPLiteral(host)) {
    // No server name is sent for an address: the SNI extension carries DNS names only.
    if (verifyHostname_) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (ok && verifyHostname_) {
      // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, host.c_str()) == 1;
    }
  }
  if (!ok) {
    std::string reason = ErrorReason("cannot set the host to verify");
    SSL_free(ssl);
    return base::Errorf("{}", reason);
  }
  return ssl;
}

void ApplyChecks(SSL_CTX* ctx, bool verifyHostname, const std::string& host) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, KeepVerifyError);
  if (!verifyHostname || host.empty()) return;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 makes OpenSSL measure the name up to its terminating NUL.
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

base::Status AttachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = NoSignalSocket();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return base::Errorf("{}", ErrorReason("cannot make a socket BIO"));
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // One BIO serves both directions, and the SSL takes over its single reference. Freeing the SSL
  // therefore frees the BIO, while BIO_NOCLOSE leaves the descriptor open.
  SSL_set_bio(ssl, bio, bio);
  return base::Status::Ok();
}

base::Status CheckFiles(const Config& config, std::string_view link, std::string_view where) {
  if (!config.Enable) return base::Status::Ok();
  // The context is built in full and dropped, so the check accepts just what New accepts.
  auto ctx = ClientContext::New(config, link, where);
  return ctx ? base::Status::Ok() : ctx.error();
}

base::Status FileError(std::string_view link, std::string_view where, std::string_view setting,
                       std::string_view path, std::string_view reason) {
  return base::ErrorfCode(base::Code::kInvalidArgument, "TLS配置错误: 链路={},地址={},{}={}. {}", link, where,
                          setting, path, reason);
}

base::Status HandshakeError(std::string_view link, std::string_view where, std::string_view reason) {
  return base::ErrorfCode(base::Code::kUnavailable, "TLS握手失败: 链路={},地址={}. {}", link, where, reason);
}

std::string ErrorReason(std::string_view fallback, const SSL* ssl) {
  std::string reason;
  unsigned long first = ERR_get_error();  // the earliest entry names the cause; the rest follow from it
  if (first != 0) {
    const char* r = ERR_reason_error_string(first);
    if (r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(first, buf, sizeof buf);
      reason = buf;
    }
  }
  // ERR_get_error removed only the first entry; the rest would otherwise be blamed for the next
  // failure.
  ERR_clear_error();
  // Taken even when `ssl` is given, so that an old text cannot turn up in a later error. With
  // `ssl`, its own result then replaces the text: "certificate verify failed" plus "certificate
  // has expired" gives "certificate verify failed: certificate has expired".
  std::string detail = std::exchange(tVerifyError, std::string());
  if (ssl != nullptr) {
    long v = SSL_get_verify_result(ssl);
    detail = v != X509_V_OK ? X509_verify_cert_error_string(v) : "";
  }
  if (!detail.empty()) reason = reason.empty() ? detail : fmt::format("{}: {}", reason, detail);
  return reason.empty() ? std::string(fallback) : reason;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    char buf[128];
    return base::Errorf("{}", strerror_r(errno, buf, sizeof buf));
  }
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  // fread returns 0 both at the end and on an error, so only ferror tells them apart, and it must
  // be asked before fclose. A directory, for instance, can be opened on Linux but fails here.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return base::Errorf("read error");
  return text;
}

}  // namespace tls
