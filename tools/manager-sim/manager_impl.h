// The manager's inside: its shared state, the open stream calls and the DriverService implementation.
// Private to the library (it carries gRPC and the generated types).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver.grpc.pb.h"
#include "tools/manager-sim/manager.h"

namespace managersim {

// The sending side of one stream call the driver opened. The handler thread owns the call; Send may
// be called from any thread, one write at a time, until End.
class OpenCall {
 public:
  OpenCall(Stream s, uint64_t id, grpc::ServerContext* ctx) : stream_(s), id_(id), ctx_(ctx) {}
  virtual ~OpenCall() = default;

  Stream stream() const { return stream_; }
  uint64_t id() const { return id_; }
  // Writes `r` under request id `request`; false when the call has ended or the write failed.
  bool Send(const std::string& request, const Request& r) {
    std::lock_guard<std::mutex> lock(write_mu_);
    return open_ && Write(request, r);
  }
  // Refuses later writes and waits out one in progress; called by the handler before it returns.
  void End() {
    std::lock_guard<std::mutex> lock(write_mu_);
    open_ = false;
  }
  // Ends the call from the server side. Only while the call is registered (its context alive).
  void Cancel() { ctx_->TryCancel(); }

 protected:
  virtual bool Write(const std::string& request, const Request& r) = 0;

 private:
  const Stream stream_;
  const uint64_t id_;
  grpc::ServerContext* const ctx_;
  std::mutex write_mu_;
  bool open_ = true;
};

class Service;

struct Manager::Impl {
  explicit Impl(Options o);
  ~Impl();

  // Stream calls: Register adds an opened call (false once shut down: the handler returns at once);
  // Unregister removes it and fails the replies still awaited on it.
  bool Register(const std::shared_ptr<OpenCall>& call, const StreamMetadata& md);
  // Whether openings of `s` are refused at once (RefuseStream).
  bool Refused(Stream s) const;
  void Unregister(const OpenCall& call);
  uint64_t NextCallId();
  // A reply read from a call: hands it to its waiter, or prints it (automatic start, unclaimed).
  void OnReply(const OpenCall& call, const std::string& request, const std::string& body);
  // Sends the configured instance as a start request on a freshly opened start stream.
  void SendAutoStart(OpenCall& call);
  void Print(const std::string& line);
  // The Request.data of the data calls received through `method`, in arrival order.
  std::vector<std::string> DataOf(std::string_view method) const;

  const Options options;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // open calls, replies and shutdown changed
  bool shut_down = false;
  uint64_t next_call = 1;
  std::vector<std::shared_ptr<OpenCall>> open;  // in opening order
  std::array<int, kStreamCount> opens{};
  std::array<std::optional<StreamMetadata>, kStreamCount> metadata;
  struct Pending {
    Stream stream;
    uint64_t call;             // the call the request went out on
    std::optional<Reply> reply;
    bool closed = false;       // the call ended before the reply came
  };
  std::map<std::string, Pending> pending;
  std::map<std::string, uint64_t> auto_starts;  // automatic start requests awaiting their reply → call
  Health health = Health::kServing;
  std::array<bool, kStreamCount> refused{};
  std::vector<std::pair<int, std::string>> health_errors;
  int health_checks = 0;
  std::vector<UnaryCall> unary;
  std::vector<TableQuery> queries;
  std::optional<std::string> unary_failure;
  std::array<bool, kUnaryCount> held{};  // HoldUnary
  int holding = 0;                       // calls being held now
  std::string update_result = "{}";
  std::map<std::string, std::string> records;

  std::mutex print_mu;  // calls of options.print never overlap

  std::mutex shutdown_mu;  // serialises Shutdown
  bool stopped = false;
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// DriverService: health, the four unary calls and the seven streams, all recorded in Impl.
class Service final : public driver::DriverService::Service {
 public:
  explicit Service(Manager::Impl& m) : m_(m) {}

  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest*,
                           driver::HealthCheckResponse* response) override;
  grpc::Status Event(grpc::ServerContext*, const driver::Request* request, driver::Response* response) override;
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* request, driver::Response* response) override;
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* request,
                               driver::Response* response) override;
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* request,
                             driver::Response* response) override;

  grpc::Status SchemaStream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override;
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override;
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override;
  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override;
  grpc::Status BatchRunStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override;
  grpc::Status DebugStream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override;
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override;

 private:
  // Records and prints a data call (Event, CommandLog, UpdateTableData), holds it while HoldUnary asks,
  // and answers it: status true (true returned) unless SetUnaryFailure is in force.
  bool Accept(Unary which, const char* method, const char* kind, grpc::ServerContext* ctx,
              const driver::Request& request, driver::Response* response);
  // Status false with the failure info when SetUnaryFailure is in force.
  bool Failing(driver::Response* response);
  // Returns at once unless `method` is held (HoldUnary); then once the call has ended on the driver's
  // side, the hold is lifted or the manager shuts down.
  void HoldIfAsked(Unary method, grpc::ServerContext* ctx);
  template <typename W, typename R>
  grpc::Status Serve(Stream s, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw);

  Manager::Impl& m_;
};

}  // namespace managersim
