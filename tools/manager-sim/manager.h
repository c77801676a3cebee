// A stand-in driver manager: a gRPC server of DriverService that keeps the driver's seven request
// streams, sends requests on them and collects the replies, answers health checks and the four unary
// calls, and reports what it receives. Used by people who run the driver without the platform (the
// manager-sim program) and, in process, by the link's tests.
//
// This header carries no gRPC or generated types; everything protocol-specific stays in the .cc files.
// Every operation is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace managersim {

enum class Stream { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };
inline constexpr int kStreamCount = 7;
// The rpc name of the stream: "SchemaStream", "StartStream", "RunStream", "WriteTagStream",
// "BatchRunStream", "DebugStream", "HttpProxyStream".
const char* StreamName(Stream s);

// The four unary data calls.
enum class Unary { kEvent, kCommandLog, kUpdateTableData, kFindTableData };
inline constexpr int kUnaryCount = 4;

enum class Health { kUnknown = 0, kServing = 1, kNotServing = 2, kServiceUnknown = 3 };
// "UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN" (the protocol's enum names).
const char* HealthName(Health h);
// The inverse of HealthName (exact upper-case names); nullopt for anything else.
std::optional<Health> ParseHealth(std::string_view name);

// The four entries a driver attaches when it opens a stream, decoded from their hexadecimal form.
struct StreamMetadata { std::string serviceId, projectId, driverId, driverName; };

// One request the manager sends. Fields not used by a stream are ignored.
struct Request {
  std::string tableId, id, serialNo;   // run, write-tag (id), batch-run (ids below)
  std::vector<std::string> ids;        // batch-run
  std::string command;                 // run/write-tag/batch-run command bytes
  std::string config;                  // start
  std::string data;                    // debug, http-proxy
  std::string type, headers;           // http-proxy
};

struct Reply {
  std::string request;  // the request id the driver echoed
  std::string body;     // the reply bytes as sent (the GrpcResult JSON: message/data field)
};

// TLS of the listener: the server's certificate (chain) and key files (PEM); with clientCAFile, a client
// must present a certificate that chains to it. Empty certFile: no TLS.
struct TLSOptions {
  std::string certFile;
  std::string keyFile;
  std::string clientCAFile;
};

struct Options {
  std::string listen = "127.0.0.1:0";   // host:port; port 0 picks a free one
  TLSOptions tls;
  std::string instance;                 // start config sent whenever the start stream opens; empty: none
  // Records answered by FindTableData, keyed by "tableId/tableDataId" (an empty table id gives "/id");
  // value = JSON text put in Response.result. Unknown key: status false, info "记录不存在".
  std::map<std::string, std::string> records;
  // Called with one JSON line for every Event, CommandLog and UpdateTableData received, every stream
  // opened/closed (with decoded metadata), every reply to the automatic start request. May be empty.
  // Calls never overlap, so the callback may write to a shared stream without a lock of its own.
  std::function<void(const std::string& line)> print;
};

// One Event, CommandLog or UpdateTableData call as received.
struct UnaryCall {
  std::string method;   // "Event", "CommandLog" or "UpdateTableData"
  std::string project;  // Request.project
  std::string data;     // Request.data
};

class Manager {
 public:
  // Starts the server; it is listening when this returns. Errors: "manager-sim: cannot listen on <listen>",
  // "manager-sim: cannot read <file>: <reason>" for a TLS file.
  static base::Result<std::unique_ptr<Manager>> Start(Options options);
  ~Manager();  // Shutdown()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Cancels every open stream, fails every waiting WaitReply, stops the server and joins every thread
  // this manager started. Idempotent; later calls of the other operations see no open streams.
  void Shutdown();
  int port() const;

  // The answer to every later health check (SERVING at start); errors are (Error.code, message).
  void SetHealth(Health h, std::vector<std::pair<int, std::string>> errors = {});
  Health health() const;
  int HealthChecks() const;  // health requests answered so far
  int OpenStreams() const;   // streams currently open
  bool IsOpen(Stream s) const;
  // Waits until exactly n streams are open; false when the timeout passes first.
  bool WaitOpenStreams(int n, std::chrono::milliseconds timeout) const;
  int Opens(Stream s) const;  // times stream s was opened
  std::optional<StreamMetadata> Metadata(Stream s) const;  // metadata of its latest opening
  // Ends the open call(s) of s from the server side (the driver sees the stream cancelled). Returns at
  // once; OpenStreams drops when the call has ended.
  void CloseStream(Stream s);
  // While `refuse` holds, every opening of s ends at once with UNAVAILABLE "stream refused" (not counted
  // as open): a manager that will not serve one stream.
  void RefuseStream(Stream s, bool refuse);

  // Sends a request on the open stream s with a fresh unique request id and returns that id. Returns
  // once gRPC has taken the message, which for a large one means once the driver has read most of it;
  // sends on one stream go out one at a time. Errors (code kUnavailable): "<StreamName> is not open",
  // "<StreamName>: send failed".
  base::Result<std::string> Send(Stream s, const Request& r);
  // Waits for the reply carrying `request` (replies may arrive in any order) and hands it over once.
  // Errors: "unknown request <id>" (kNotFound: not sent by Send, or already handed over),
  // "<StreamName> closed before the reply to <id>" (kUnavailable),
  // "no reply to <id> within <ms> ms" (kDeadlineExceeded; the request stays pending and may be waited
  // for again), "manager shut down" (kCanceled).
  base::Result<Reply> WaitReply(const std::string& request, std::chrono::milliseconds timeout);
  // Stops waiting for `request`: a reply arriving later is reported through `print` as unclaimed.
  void Forget(const std::string& request);
  // Send + WaitReply; the request is forgotten when the wait fails.
  base::Result<Reply> Call(Stream s, const Request& r, std::chrono::milliseconds timeout);

  // Unary calls received (also those answered with the failure of SetUnaryFailure): the Request.data
  // documents in arrival order; UnaryCalls has all three kinds in arrival order with the project.
  std::vector<std::string> Events() const;
  std::vector<std::string> CommandLogs() const;
  std::vector<std::string> TableUpdates() const;
  std::vector<UnaryCall> UnaryCalls() const;
  struct TableQuery { std::string projectId, service, driverId, tableId, tableDataId; };
  std::vector<TableQuery> TableQueries() const;
  // Makes every later unary call (Event, CommandLog, UpdateTableData, FindTableData) answer status
  // false with this info; nullopt restores normal answers.
  void SetUnaryFailure(std::optional<std::string> info);
  // While `hold` is true, every call of `method` is recorded as usual and then held unanswered until the
  // driver gives up on it (its deadline, a cancellation), the hold is lifted (then it is answered as
  // usual) or the manager shuts down: a manager that accepts a call and never answers.
  void HoldUnary(Unary method, bool hold);
  // Waits until exactly n calls are being held; false when the timeout passes first.
  bool WaitHeldCalls(int n, std::chrono::milliseconds timeout) const;
  // UpdateTableData answers with this Response.result (default "{}").
  void SetUpdateResult(std::string json);
  void SetRecord(const std::string& table, const std::string& id, std::string json);

  struct Impl;

 private:
  explicit Manager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace managersim
