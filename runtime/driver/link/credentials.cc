// The channel credentials of the link to the manager: plain, or TLS from driverGrpc.tls.
#include "runtime/driver/link/credentials.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "runtime/conn/tls/tls.h"

namespace driver {

base::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const tls::Config& t,
                                                                           std::string_view where) {
  if (!t.Enable) return grpc::InsecureChannelCredentials();
  // The files are read at every connection, so certificates renewed on disk are taken up by the next one.
  std::string pem[3];
  const std::pair<const char*, const std::string*> files[] = {
      {"caFile", &t.CAFile}, {"certFile", &t.CertFile}, {"keyFile", &t.KeyFile}};
  for (int i = 0; i < 3; ++i) {
    if (files[i].second->empty()) continue;
    auto text = tls::ReadFile(*files[i].second);
    if (!text) return tls::FileError("driverGrpc", where, files[i].first, *files[i].second, text.error().message());
    pem[i] = *std::move(text);
  }
  if (t.VerifyHostname) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pem[0];  // empty: gRPC's default roots
    ssl.pem_cert_chain = pem[1];
    ssl.pem_private_key = pem[2];
    return grpc::SslCredentials(ssl);
  }
  // The chain is still verified against the CA; only the match of the certificate's names to the host
  // is left out (a manager reached through an address its certificate does not carry).
  std::vector<grpc::experimental::IdentityKeyCertPair> pairs;
  if (!pem[1].empty()) pairs.push_back({pem[2], pem[1]});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(pem[0], pairs));
  if (!pem[0].empty()) options.watch_root_certs();
  if (!pairs.empty()) options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(true);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(options);
}

bool IsHandshakeFailure(const grpc::Status& s) {
  if (s.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& m = s.error_message();
  if (m.find("andshake fail") != std::string::npos || m.find("SSL_ERROR") != std::string::npos) return true;
  // A server that refuses the client's certificate after a TLS 1.3 handshake only closes the socket: a
  // connection that failed after TCP connected (not refused, not unresolved) failed in TLS.
  return m.find("failed to connect to all addresses") != std::string::npos &&
         m.find("Failed to connect to remote host") == std::string::npos &&
         m.find("DNS") == std::string::npos;
}

}  // namespace driver
