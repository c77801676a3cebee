// The manager's state and its public operations; the gRPC handlers are in service.cc.
#include "tools/manager-sim/manager.h"

#include <algorithm>
#include <chrono>

#include "pkg/base/uuid.h"
#include "runtime/conn/tls/tls.h"
#include "tools/manager-sim/lines.h"
#include "tools/manager-sim/manager_impl.h"

namespace managersim {
namespace {

// Used for both directions, 104857600 bytes; gRPC's default receive limit is only 4 MB.
constexpr int kMaxMessageBytes = 100 * 1024 * 1024;

// Enumerators count from zero without gaps, so kSchema gives slot 0 and kHttpProxy slot 6, within
// kStreamCount.
size_t Index(Stream s) { return static_cast<size_t>(s); }

base::Status NotOpen(Stream s) {
  return base::ErrorfCode(base::Code::kUnavailable, "{} is not open", StreamName(s));
}

}  // namespace

const char* StreamName(Stream s) {
  switch (s) {
    case Stream::kSchema: return "SchemaStream";
    case Stream::kStart: return "StartStream";
    case Stream::kRun: return "RunStream";
    case Stream::kWriteTag: return "WriteTagStream";
    case Stream::kBatchRun: return "BatchRunStream";
    case Stream::kDebug: return "DebugStream";
    case Stream::kHttpProxy: return "HttpProxyStream";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new stream has no name.
  return "?";
}

const char* HealthName(Health h) {
  switch (h) {
    case Health::kUnknown: return "UNKNOWN";
    case Health::kServing: return "SERVING";
    case Health::kNotServing: return "NOT_SERVING";
    case Health::kServiceUnknown: return "SERVICE_UNKNOWN";
  }
  return "?";
}

// Compares against HealthName itself, so the two directions cannot drift apart, but a new
// enumerator must also be added to this list. "serving" matches nothing and gives nullopt.
std::optional<Health> ParseHealth(std::string_view name) {
  for (Health h : {Health::kUnknown, Health::kServing, Health::kNotServing, Health::kServiceUnknown}) {
    if (name == HealthName(h)) return h;
  }
  return std::nullopt;
}

// ---- Impl ----

Manager::Impl::Impl(Options o) : options(std::move(o)), records(options.records) {}

Manager::Impl::~Impl() = default;

uint64_t Manager::Impl::NextCallId() {
  std::lock_guard<std::mutex> lock(mu);
  return next_call++;
}

// The flag is tested under the same lock in which Shutdown sets it and cancels the open calls. A
// call is therefore either in the list in time to be cancelled or turned away here with false.
bool Manager::Impl::Register(const std::shared_ptr<OpenCall>& call, const StreamMetadata& md) {
  std::lock_guard<std::mutex> lock(mu);
  if (shut_down) return false;
  open.push_back(call);
  // The count and the metadata outlast the call: Unregister leaves both alone, so they still
  // describe the latest opening after the stream has closed.
  ++opens[Index(call->stream())];
  metadata[Index(call->stream())] = md;
  cv.notify_all();
  return true;
}

void Manager::Impl::Unregister(const OpenCall& call) {
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(open, [&](const std::shared_ptr<OpenCall>& c) { return c.get() == &call; });
  // Only requests without a reply are marked closed. One that was answered keeps its reply for a
  // later WaitReply, and the marked ones stay in the map so that WaitReply can tell a closed
  // stream from an unknown id.
  for (auto& [id, p] : pending) {
    if (p.call == call.id() && !p.reply) p.closed = true;
  }
  std::erase_if(auto_starts, [&](const auto& entry) { return entry.second == call.id(); });
  cv.notify_all();
}

// Sorts a reply three ways: to the request waiting for it, to the automatic start request, or to
// neither. A second reply to an id whose first is not yet collected does not overwrite it and is
// printed instead.
void Manager::Impl::OnReply(const OpenCall& call, const std::string& request, const std::string& body) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = pending.find(request); it != pending.end() && !it->second.reply) {
      it->second.reply = Reply{request, body};
      cv.notify_all();
      return;
    }
    // erase returns 1 for the first reply to an automatic start and 0 after that, so a repeated
    // one is reported as unclaimedReply.
    line = ReplyLine(auto_starts.erase(request) ? "startReply" : "unclaimedReply", call.stream(), request, body);
  }
  // Printed after mu is released, so a slow callback does not hold up the manager's state and may
  // itself call operations that take mu.
  Print(line);
}

void Manager::Impl::SendAutoStart(OpenCall& call) {
  if (options.instance.empty()) return;
  std::string id = base::NewUUIDv4();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Stored before sending, because the reply can arrive before Send returns; a failed send takes
    // the entry out again. The lock is not held across Send, which may block until the driver
    // reads.
    auto_starts.emplace(id, call.id());
  }
  Request r;
  r.config = options.instance;
  if (!call.Send(id, r)) {
    std::lock_guard<std::mutex> lock(mu);
    auto_starts.erase(id);
  }
}

void Manager::Impl::Print(const std::string& line) {
  if (!options.print) return;
  std::lock_guard<std::mutex> lock(print_mu);
  options.print(line);
}

// ---- Manager ----

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A Manager is constructed only once its server is running, so Shutdown has a server to stop
// unless an earlier call already did.
Manager::~Manager() { Shutdown(); }

base::Result<std::unique_ptr<Manager>> Manager::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // The service keeps working on this Impl by reference. The Impl lives on the heap, so its
  // address stays the same when ownership moves into the Manager.
  impl->service = std::make_unique<Service>(*impl);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (const TLSOptions& t = impl->options.tls; !t.certFile.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    std::string files[] = {t.certFile, t.keyFile, t.clientCAFile};
    std::string pem[3];
    for (int i = 0; i < 3; ++i) {
      // An unset client CA leaves its slot empty; the slots of pem follow the order of files.
      if (files[i].empty()) continue;
      auto text = tls::ReadFile(files[i]);
      if (!text) return base::Errorf("manager-sim: cannot read {}: {}", files[i], text.error().message());
      pem[i] = *std::move(text);
    }
    // gRPC's pair takes the private key first and the certificate chain second, the reverse of the
    // order in files.
    ssl.pem_key_cert_pairs.push_back({pem[1], pem[0]});
    if (!t.clientCAFile.empty()) {
      ssl.pem_root_certs = pem[2];
      ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    credentials = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  // The port is filled in by BuildAndStart, not here, so its address must stay valid until then.
  // Listening on port 0 puts the chosen port there.
  builder.AddListeningPort(impl->options.listen, credentials, &impl->port);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterService(impl->service.get());
  impl->server = builder.BuildAndStart();
  // A port still 0 means that the address could not be bound.
  if (!impl->server || impl->port == 0) {
    return base::ErrorfCode(base::Code::kUnavailable, "manager-sim: cannot listen on {}", impl->options.listen);
  }
  return std::unique_ptr<Manager>(new Manager(std::move(impl)));
}

// shutdown_mu is held to the end, so a second caller at the same moment returns only after the
// server has really stopped. mu is released before the server's Shutdown, because that waits for
// the handlers, and Register, Unregister and OnReply need mu while calls wind down.
void Manager::Shutdown() {
  std::lock_guard<std::mutex> stop(impl_->shutdown_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->shut_down = true;
    for (const auto& call : impl_->open) call->Cancel();
    impl_->cv.notify_all();
  }
  // Calls still running when the deadline (now) passes are cancelled; Shutdown returns once every
  // handler has returned, and Wait once the server's threads are done.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->server.reset();
}

int Manager::port() const { return impl_->port; }

// Status and errors are replaced together, so leaving out the second argument clears errors set
// earlier.
void Manager::SetHealth(Health h, std::vector<std::pair<int, std::string>> errors) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->health = h;
  impl_->health_errors = std::move(errors);
}

// Only sets the flag for later openings; a stream already open stays open until CloseStream or the
// driver ends it.
void Manager::RefuseStream(Stream s, bool refuse) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->refused[static_cast<size_t>(s)] = refuse;
}

bool Manager::Impl::Refused(Stream s) const {
  std::lock_guard<std::mutex> lock(mu);
  return refused[static_cast<size_t>(s)];
}

Health Manager::health() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->health;
}

int Manager::HealthChecks() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->health_checks;
}

int Manager::OpenStreams() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->open.size());
}

bool Manager::IsOpen(Stream s) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return std::any_of(impl_->open.begin(), impl_->open.end(), [&](const auto& c) { return c->stream() == s; });
}

bool Manager::WaitOpenStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Register and Unregister notify cv, which makes the count be tested again. The match is exact:
  // waiting for 2 while 3 are open goes on until one closes.
  return impl_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(impl_->open.size()) == n; });
}

int Manager::Opens(Stream s) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->opens[Index(s)];
}

std::optional<StreamMetadata> Manager::Metadata(Stream s) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->metadata[Index(s)];
}

// Goes through the whole list, since the driver may hold the same stream open more than once.
// Entries are not removed here; Unregister does that. Cancel runs under mu and so must not take
// it.
void Manager::CloseStream(Stream s) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& call : impl_->open) {
    if (call->stream() == s) call->Cancel();
  }
}

base::Result<std::string> Manager::Send(Stream s, const Request& r) {
  // The shared pointer keeps the call alive after mu is released, even if Unregister drops it from
  // the list meanwhile.
  std::shared_ptr<OpenCall> call;
  std::string id = base::NewUUIDv4();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The latest opening wins when the driver holds the stream open twice.
    for (auto it = impl_->open.rbegin(); it != impl_->open.rend() && !call; ++it) {
      if ((*it)->stream() == s) call = *it;
    }
    if (!call) return NotOpen(s);
    // Registered before the write, so a reply that overtakes the write's return finds its waiter.
    impl_->pending[id] = Impl::Pending{s, call->id()};
  }
  // Sent without mu, since a large message can block until the driver reads it and replies must
  // still get through. On failure the entry is removed, as the caller never learns the id.
  if (!call->Send(id, r)) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->pending.erase(id);
    return base::ErrorfCode(base::Code::kUnavailable, "{}: send failed", StreamName(s));
  }
  return id;
}

base::Result<Reply> Manager::WaitReply(const std::string& request, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Fixed once before the loop, so wake-ups meant for other requests do not stretch the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // Looked up afresh after every wake-up: another thread may have forgotten the request meanwhile.
    auto it = impl_->pending.find(request);
    if (it == impl_->pending.end()) {
      return base::ErrorfCode(base::Code::kNotFound, "unknown request {}", request);
    }
    Impl::Pending& p = it->second;
    // Tested before shutdown, closure and timeout, so a reply that has arrived is handed over even
    // when one of those has also happened. Erasing the entry makes a second wait end with
    // kNotFound.
    if (p.reply) {
      Reply r = std::move(*p.reply);
      impl_->pending.erase(it);
      return r;
    }
    if (impl_->shut_down) return base::Status(base::Code::kCanceled, "manager shut down");
    if (p.closed) {
      // Copied out first, because the erase destroys the entry that p refers to.
      Stream s = p.stream;
      impl_->pending.erase(it);
      return base::ErrorfCode(base::Code::kUnavailable, "{} closed before the reply to {}", StreamName(s), request);
    }
    if (timed_out) {
      return base::ErrorfCode(base::Code::kDeadlineExceeded, "no reply to {} within {} ms", request, timeout.count());
    }
    // A timeout does not return at once: the loop checks the entry one last time, so a reply
    // stored just as the deadline passes still wins.
    timed_out = impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

// An unknown id is ignored. A thread already in WaitReply for this id finds it gone when it next
// wakes and returns kNotFound.
void Manager::Forget(const std::string& request) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pending.erase(request);
}

base::Result<Reply> Manager::Call(Stream s, const Request& r, std::chrono::milliseconds timeout) {
  auto id = Send(s, r);
  if (!id) return id.error();
  auto reply = WaitReply(*id, timeout);
  // A timed-out wait leaves the request pending, and the caller never sees the id, so without this
  // the entry would stay in the map.
  if (!reply) Forget(*id);
  return reply;
}

std::vector<std::string> Manager::Impl::DataOf(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::string> out;
  for (const UnaryCall& c : unary) {
    // Matches the stored method name exactly and copies the data in arrival order, so the result
    // is a snapshot that later calls do not change.
    if (c.method == method) out.push_back(c.data);
  }
  return out;
}

std::vector<std::string> Manager::Events() const { return impl_->DataOf("Event"); }
std::vector<std::string> Manager::CommandLogs() const { return impl_->DataOf("CommandLog"); }
std::vector<std::string> Manager::TableUpdates() const { return impl_->DataOf("UpdateTableData"); }

std::vector<UnaryCall> Manager::UnaryCalls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->unary;
}

std::vector<Manager::TableQuery> Manager::TableQueries() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queries;
}

void Manager::SetUnaryFailure(std::optional<std::string> info) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->unary_failure = std::move(info);
}

// The notification wakes the calls being held so that they can see a lifted hold; each method has
// its own flag.
void Manager::HoldUnary(Unary method, bool hold) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->held[static_cast<size_t>(method)] = hold;
  impl_->cv.notify_all();
}

bool Manager::WaitHeldCalls(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->holding == n; });
}

void Manager::SetUpdateResult(std::string json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->update_result = std::move(json);
}

void Manager::SetRecord(const std::string& table, const std::string& id, std::string json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Table "t1" and id "42" give the key "t1/42", and an empty table gives "/42". An existing
  // record is replaced. Only the Impl's own copy changes, not the map in options.
  impl_->records[table + "/" + id] = std::move(json);
}

}  // namespace managersim
