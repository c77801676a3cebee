// TLS on the link to the driver manager (driverGrpc.tls): the channel's credentials, and how a refused
// handshake shows in a call's status.
#pragma once

#include <memory>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "pkg/base/result.h"
#include "runtime/conn/tls/config.h"

namespace driver {

// Plain credentials when TLS is off. With TLS: the CA file's certificates as roots (gRPC's default roots
// when none), the client certificate and key when given, and the host (name or IP address) matched to the
// server's certificate unless VerifyHostname is false; the chain is verified either way. A file that
// cannot be read is tls::FileError for the link "driverGrpc" at `where`.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const tls::Config& t,
                                                                           std::string_view where);

// Whether a failed call failed because the TLS handshake with the manager did (gRPC reports it as
// UNAVAILABLE with the TLS library's reason in the message; a client certificate the server refuses
// shows only as the socket closed once TCP had connected).
bool IsHandshakeFailure(const grpc::Status& s);

}  // namespace driver
