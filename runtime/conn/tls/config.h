// The TLS settings of one outbound link (`<link>.tls.*`): a plain record shared by the broker transports
// and the link to the driver manager, so none of them depends on the others' configuration types.
#pragma once

#include <string>

namespace tls {

struct Config {
  bool Enable = false;      // off: the link speaks plain TCP, as before
  std::string CAFile;       // PEM certificates the server's chain must lead to; empty: the system's roots
  std::string CertFile;     // PEM client certificate (chain) shown to the server; with KeyFile or not at all
  std::string KeyFile;      // PEM private key of CertFile, unencrypted
  bool VerifyHostname = true;  // the server's certificate must name the host connected to (DNS name or IP)
};

}  // namespace tls
