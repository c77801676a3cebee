// What the link's .cc files share: the connection record and the conversions between gRPC and our
// types. Includes the generated gRPC code, so only the link's own sources include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver.grpc.pb.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "runtime/driver/link/link.h"

namespace driver {

// One channel to the manager with its stub, and the contexts of the calls open on it. gRPC cannot close a
// channel under open calls, so closing cancels every call still registered; a call registered after
// that is cancelled at once.
struct Client::Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<DriverService::Stub> stub;

  // Registers a call's context; cancels it at once when the connection is already closed.
  void Track(grpc::ClientContext* ctx);
  void Untrack(grpc::ClientContext* ctx);
  // Cancels every registered call. False when the connection was closed before.
  bool Close();
  bool Closed();

 private:
  std::mutex mu_;
  std::vector<grpc::ClientContext*> calls_;
  bool closed_ = false;
};

// The unary calls in flight. A call's completion callback runs on a gRPC thread, which must never drop the
// last reference to a channel (destroying it there would join that very thread), so each callback hands
// its connection over to `retired`; the link loop lets go of them between cycles, the client's destructor
// after the last call has completed.
struct Client::InFlight {
  void Begin();
  // The last step of a completion callback: keeps `conn` among the retired and counts the call done. The
  // callback touches nothing of the client afterwards.
  void End(std::shared_ptr<Connection> conn);
  // Waits until every call begun has ended.
  void WaitNone();
  std::vector<std::shared_ptr<Connection>> TakeRetired();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::vector<std::shared_ptr<Connection>> retired_;  // each connection once
};

// `ctx` with the group field when a group is set.
base::Context WithGroup(const base::Context& ctx);

// "rpc error: code = Unavailable desc = ..." for a failed call; ok for an ok one.
base::Status FromGrpc(const grpc::Status& s);

// Gives a gRPC call the deadline of `ctx`, if it has one.
void SetDeadline(grpc::ClientContext& call, const base::Context& ctx);

}  // namespace driver
