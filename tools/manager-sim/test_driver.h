// Test helpers: the driver's side of the protocol made from the generated stub (no manager-sim code),
// and a collector of the manager's printed lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver.grpc.pb.h"

namespace managersim::testdriver {

using Stub = driver::DriverService::Stub;
using Metadata = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kWait{5};  // upper bound for things that happen at once; never reached when all is well

// One stream as the driver holds it: its context (which must outlive the call) and the call.
template <typename Out, typename In>
struct DriverStream {
  std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReaderWriter<Out, In>> rw;
};

template <typename Out, typename In>
using OpenMethod = std::unique_ptr<grpc::ClientReaderWriter<Out, In>> (Stub::*)(grpc::ClientContext*);

// The driver's side of the protocol: a channel and a stub, nothing else.
class RawDriver {
 public:
  // Messages of up to 100 MiB either way, as the driver's link allows by default.
  explicit RawDriver(int port)
      : channel_(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                           LargeMessages())),
        stub_(driver::DriverService::NewStub(channel_)) {}

  Stub& stub() { return *stub_; }

  template <typename Out, typename In>
  DriverStream<Out, In> Open(OpenMethod<Out, In> method, const Metadata& md = {}) {
    DriverStream<Out, In> s;
    // Bounds every blocking read of a test that goes wrong; the call then ends DEADLINE_EXCEEDED.
    s.ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    for (const auto& [k, v] : md) s.ctx->AddMetadata(k, v);
    s.rw = ((*stub_).*method)(s.ctx.get());
    return s;
  }

 private:
  static grpc::ChannelArguments LargeMessages() {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(100 * 1024 * 1024);
    args.SetMaxSendMessageSize(100 * 1024 * 1024);
    return args;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

// A driver that answers run requests with a document naming what it received, on a thread of its own.
class AnsweringDriver {
 public:
  explicit AnsweringDriver(RawDriver& d) : stream_(d.Open(&Stub::RunStream)) {
    thread_ = std::thread([this] {
      driver::RunRequest in;
      while (stream_.rw->Read(&in)) {
        driver::RunResult out;
        out.set_request(in.request());
        out.set_message(R"({"code":200,"error":"","result":")" + in.tableid() + "|" + in.id() + "|" +
                        in.serialno() + "|" + in.command() + R"("})");
        if (!stream_.rw->Write(out)) break;
      }
    });
  }
  ~AnsweringDriver() {
    stream_.ctx->TryCancel();
    thread_.join();
  }

 private:
  DriverStream<driver::RunResult, driver::RunRequest> stream_;
  std::thread thread_;
};

// Collects the printed lines; Wait blocks until one contains `part`.
class Lines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  bool Wait(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace managersim::testdriver
