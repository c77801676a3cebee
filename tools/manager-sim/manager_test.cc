// The stand-in manager against a raw driver made from the generated stub, over loopback.
#include "tools/manager-sim/manager.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driver.grpc.pb.h"
#include "tools/manager-sim/test_driver.h"

namespace managersim {
namespace {

using namespace managersim::testdriver;
using namespace std::chrono_literals;

// Runs a real manager and a raw stub driver against each other over loopback and checks both ends
// of each exchange. The usual path is to call Start, open streams as the driver, wait until the
// manager counts them, then send requests from the manager and answer them by request id. That
// wait is needed because opening a stream on the client does not show that the manager has
// registered it yet. What the manager prints goes to a line sink, so its JSON lines are checked
// too. The shutdown and failed-listen tests build their own manager, as they control its lifetime
// or expect none.
class ManagerTest : public ::testing::Test {
 protected:
  // Overrides any print function in `o` with the test's sink. The ASSERT returns only from this
  // helper, not from the calling test, so after a failed start `manager` and `driver` are still
  // null.
  void Start(Options o = {}) {
    o.print = lines.Sink();
    auto m = Manager::Start(std::move(o));
    ASSERT_TRUE(m) << m.error().message();
    manager = std::move(*m);
    driver = std::make_unique<RawDriver>(manager->port());
  }
  // `manager` is null when Start failed or was not called.
  void TearDown() override {
    if (manager) manager->Shutdown();
  }

  // Members are destroyed in reverse order: the driver first, then the manager, and last the sink,
  // which has to outlive the manager that prints into it.
  Lines lines;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<RawDriver> driver;
};

TEST_F(ManagerTest, DecodesStreamMetadataFromHex) {
  struct Case {
    Metadata sent;
    StreamMetadata want;
    std::string line;  // the streamOpen line printed
  };
  // Two hex digits make one byte: 736572 splits into 73 65 72 and reads "ser". In the last case
  // "abc" has an odd number of digits and "zz" has no digits at all, so both stay as sent and
  // appear under notHex, while the valid entries beside them are still decoded.
  const Case cases[] = {
      {{{"serviceid", "736572"}, {"projectid", "6162"}, {"driverid", "6431"}, {"drivername", "e6b688e998b2"}},
       {"ser", "ab", "d1", "消防"},
       R"({"kind":"streamOpen","stream":"RunStream","serviceId":"ser","projectId":"ab","driverId":"d1","driverName":"消防"})"},
      // Upper-case digits decode too; empty values and missing entries read as empty.
      {{{"serviceid", "4142"}, {"projectid", ""}},
       {"AB", "", "", ""},
       R"({"kind":"streamOpen","stream":"RunStream","serviceId":"AB","projectId":"","driverId":"","driverName":""})"},
      // Not hexadecimal (odd length, a non-digit): kept as received and named in the line.
      {{{"serviceid", "abc"}, {"projectid", "6162"}, {"driverid", "zz"}, {"drivername", "6e"}},
       {"abc", "ab", "zz", "n"},
       R"({"kind":"streamOpen","stream":"RunStream","serviceId":"abc","projectId":"ab","driverId":"zz","driverName":"n","notHex":["serviceId","driverId"]})"},
  };
  Start();
  int opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = driver->Open(&Stub::RunStream, c.sent);
    // Counts along with the manager: Opens is a running total that does not fall when a call ends,
    // so the third round expects 3 although only one stream is open.
    ++opened;
    ASSERT_TRUE(manager->WaitOpenStreams(1, kWait));
    // Holds the metadata of the latest opening, so each round must see its own values and none
    // left from the round before.
    auto md = manager->Metadata(Stream::kRun);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->serviceId, c.want.serviceId);
    EXPECT_EQ(md->projectId, c.want.projectId);
    EXPECT_EQ(md->driverId, c.want.driverId);
    EXPECT_EQ(md->driverName, c.want.driverName);
    EXPECT_EQ(manager->Opens(Stream::kRun), opened);
    EXPECT_TRUE(lines.Wait(c.line));
    s.ctx->TryCancel();
    // Without this wait the next round's wait for one open stream could be satisfied by the call
    // just cancelled.
    ASSERT_TRUE(manager->WaitOpenStreams(0, kWait));
  }
  // Metadata is kept per stream, and nothing opened SchemaStream here.
  EXPECT_FALSE(manager->Metadata(Stream::kSchema).has_value());
}

// Every stream carries the request's fields in its own message and hands back the reply document from
// its own result field.
template <typename Out, typename In>
void RoundTrip(Manager& m, RawDriver& d, Stream s, OpenMethod<Out, In> method, const Request& r,
               const std::type_identity_t<std::function<void(const In&)>>& check,
               const std::type_identity_t<std::function<void(Out&, const std::string&)>>& set_body) {
  // Expects no stream to be open on entry and leaves none open, so calls can follow one another on
  // the same manager.
  SCOPED_TRACE(StreamName(s));
  auto ds = d.Open(method);
  ASSERT_TRUE(m.WaitOpenStreams(1, kWait));
  EXPECT_TRUE(m.IsOpen(s));
  // The manager picks the request id and returns it; the driver must echo it, since the id is what
  // ties the reply to this request.
  auto id = m.Send(s, r);
  ASSERT_TRUE(id) << id.error().message();
  In in;
  ASSERT_TRUE(ds.rw->Read(&in));
  EXPECT_EQ(in.request(), *id);
  check(in);
  Out out;
  out.set_request(in.request());
  set_body(out, R"({"code":200,"error":"","result":"ok"})");
  ASSERT_TRUE(ds.rw->Write(out));
  // Works whether the reply has already arrived or not, because an early reply is stored under its
  // id until someone claims it.
  auto reply = m.WaitReply(*id, kWait);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->request, *id);
  EXPECT_EQ(reply->body, R"({"code":200,"error":"","result":"ok"})");
  ds.ctx->TryCancel();
  // The next RoundTrip waits for exactly one open stream, so this one has to be gone first.
  ASSERT_TRUE(m.WaitOpenStreams(0, kWait));
}

TEST_F(ManagerTest, EachStreamCarriesItsRequestAndReply) {
  Start();
  // The reply document travels in `message` on the schema, start, run, write-tag and batch-run
  // streams, and in `data` on the debug and HTTP proxy streams.
  auto message = [](auto& out, const std::string& body) { out.set_message(body); };
  auto data = [](auto& out, const std::string& body) { out.set_data(body); };
  // One request with all these fields set serves the seven streams; each check looks only at the
  // fields its own message carries. `id` and `ids` differ on purpose: the run streams must send
  // "d1", the batch stream both "d1" and "d2".
  Request r;
  r.tableId = "t1";
  r.id = "d1";
  r.serialNo = "s1";
  r.ids = {"d1", "d2"};
  r.command = R"({"cmd":"reset"})";
  r.config = R"({"id":"inst"})";
  r.data = "payload";
  r.type = "GET";
  r.headers = R"({"Accept":["*/*"]})";
  // Nothing but the request id is compared for a schema request, hence the empty check. Lambdas
  // can be passed because RoundTrip deduces its message types from the stub method alone.
  RoundTrip(*manager, *driver, Stream::kSchema, &Stub::SchemaStream, r, [](const driver::SchemaRequest&) {},
            message);
  RoundTrip(*manager, *driver, Stream::kStart, &Stub::StartStream, r,
            [&](const driver::StartRequest& in) { EXPECT_EQ(in.config(), r.config); },
            message);
  // Shared by RunStream and WriteTagStream, which use the same request message.
  auto run_check = [&](const driver::RunRequest& in) {
    EXPECT_EQ(in.tableid(), "t1");
    EXPECT_EQ(in.id(), "d1");
    EXPECT_EQ(in.serialno(), "s1");
    EXPECT_EQ(in.command(), r.command);
  };
  RoundTrip(*manager, *driver, Stream::kRun, &Stub::RunStream, r, run_check, message);
  RoundTrip(*manager, *driver, Stream::kWriteTag, &Stub::WriteTagStream, r, run_check,
            message);
  RoundTrip(*manager, *driver, Stream::kBatchRun, &Stub::BatchRunStream, r,
            [&](const driver::BatchRunRequest& in) {
              EXPECT_EQ(in.tableid(), "t1");
              EXPECT_THAT(in.id(), ::testing::ElementsAre("d1", "d2"));
              EXPECT_EQ(in.serialno(), "s1");
              EXPECT_EQ(in.command(), r.command);
            },
            message);
  RoundTrip(*manager, *driver, Stream::kDebug, &Stub::DebugStream, r,
            [&](const driver::Debug& in) { EXPECT_EQ(in.data(), "payload"); }, data);
  RoundTrip(*manager, *driver, Stream::kHttpProxy, &Stub::HttpProxyStream, r,
            [&](const driver::HttpProxyRequest& in) {
              EXPECT_EQ(in.type(), "GET");
              EXPECT_EQ(in.headers(), r.headers);
              EXPECT_EQ(in.data(), "payload");
            },
            data);
  // Stream values are used as indexes from 0 to kStreamCount - 1. A count of 1 for each shows that
  // no opening was booked under another stream.
  for (int i = 0; i < kStreamCount; ++i) EXPECT_EQ(manager->Opens(static_cast<Stream>(i)), 1);
}

// Matching goes by request id, not by arrival: requests go out as d0, d1, d2 and are answered as
// d2, d1, d0, yet each wait must return its own device.
TEST_F(ManagerTest, RepliesFindTheirRequestsInAnyOrder) {
  Start();
  auto s = driver->Open(&Stub::RunStream);
  ASSERT_TRUE(manager->WaitOpenStreams(1, kWait));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Request r;
    r.id = "d" + std::to_string(i);
    auto id = manager->Send(Stream::kRun, r);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  std::vector<driver::RunRequest> got(3);
  // Reads all three requests before answering any, so that they are outstanding at the same time.
  for (auto& in : got) ASSERT_TRUE(s.rw->Read(&in));
  // Answered last to first, each with its device in the body; plus a reply nobody asked for.
  for (int i = 2; i >= 0; --i) {
    driver::RunResult out;
    out.set_request(got[static_cast<size_t>(i)].request());
    out.set_message(got[static_cast<size_t>(i)].id());
    ASSERT_TRUE(s.rw->Write(out));
  }
  driver::RunResult stray;
  stray.set_request("nobody");
  stray.set_message(R"({"code":200})");
  ASSERT_TRUE(s.rw->Write(stray));
  for (int i = 0; i < 3; ++i) {
    auto reply = manager->WaitReply(ids[static_cast<size_t>(i)], kWait);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->request, ids[static_cast<size_t>(i)]);
    // The body is a bare "d0", which is not JSON: it must reach the waiter exactly as the driver
    // sent it.
    EXPECT_EQ(reply->body, "d" + std::to_string(i));
  }
  EXPECT_TRUE(lines.Wait(R"({"kind":"unclaimedReply","stream":"RunStream","request":"nobody","reply":{"code":200}})"));
  // A reply is handed over once.
  auto again = manager->WaitReply(ids[0], 10ms);
  // The first WaitReply took the entry away, so this fails as an unknown request instead of
  // running into the 10 ms timeout.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unknown request " + ids[0]);
  EXPECT_EQ(again.error().code(), base::Code::kNotFound);
}

TEST_F(ManagerTest, WaitReplyFailures) {
  Start();
  auto s = driver->Open(&Stub::RunStream);
  ASSERT_TRUE(manager->WaitOpenStreams(1, kWait));

  auto unanswered = manager->Send(Stream::kRun, Request{});
  ASSERT_TRUE(unanswered);
  // The driver never reads or answers this request, so only the timeout can end the wait. The
  // given limit appears in the message.
  auto late = manager->WaitReply(*unanswered, 20ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "no reply to " + *unanswered + " within 20 ms");
  EXPECT_EQ(late.error().code(), base::Code::kDeadlineExceeded);

  // Still pending after a timeout; the call ending fails the wait instead of letting it run out.
  auto waiter = std::async(std::launch::async, [&] { return manager->WaitReply(*unanswered, kWait); });
  // The waiter may start before or after the stream closes. Both orders must give the same error,
  // which is why the ended call is noted on the pending request itself.
  manager->CloseStream(Stream::kRun);
  auto closed = waiter.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "RunStream closed before the reply to " + *unanswered);
  EXPECT_EQ(closed.error().code(), base::Code::kUnavailable);

  // Closing only asks for the call to end; until its handler has unregistered it, Send could still
  // find RunStream open.
  ASSERT_TRUE(manager->WaitOpenStreams(0, kWait));
  auto not_open = manager->Send(Stream::kRun, Request{});
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error().message(), "RunStream is not open");
  // Call fails in its sending half here, so it returns the Send error at once and does not use up
  // kWait.
  auto call = manager->Call(Stream::kDebug, Request{}, kWait);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "DebugStream is not open");
}

TEST_F(ManagerTest, ConcurrentCallsOnOneStreamEachGetTheirOwnReply) {
  Start();
  AnsweringDriver answering(*driver);
  ASSERT_TRUE(manager->WaitOpenStreams(1, kWait));
  // Makes 200 calls over a single stream, up to eight outstanding at a time, as each thread waits
  // for one reply before sending its next request.
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Request r;
        // Unique across threads: thread 3's eighth call is "d3-7". A reply handed to the wrong
        // caller therefore shows up in the body comparison.
        r.id = "d" + std::to_string(t) + "-" + std::to_string(i);
        auto reply = manager->Call(Stream::kRun, r, kWait);
        // Leaves only this thread's lambda on failure; the other threads finish their calls and
        // are still joined.
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->body, R"({"code":200,"error":"","result":"|)" + r.id + R"(||"})");
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(ManagerTest, CarriesMessagesAboveGrpcsDefaultLimit) {
  Start();
  auto s = driver->Open(&Stub::DebugStream);
  ASSERT_TRUE(manager->WaitOpenStreams(1, kWait));
  // 6 MiB is 6291456 bytes against a limit of 4194304, so the message passes only if the receiving
  // end has raised its limit.
  const size_t big = 6 * 1024 * 1024;  // the default limit is 4 MiB
  Request r;
  r.data = std::string(big, 'x');
  // The send completes as the driver reads (flow control), so it runs beside the read.
  auto sent = std::async(std::launch::async, [&] { return manager->Send(Stream::kDebug, r); });
  driver::Debug in;
  ASSERT_TRUE(s.rw->Read(&in));
  EXPECT_EQ(in.data().size(), big);
  // Must come after the read: collecting the result first could block, as the send may be waiting
  // for the driver to take the data.
  auto id = sent.get();
  ASSERT_TRUE(id) << id.error().message();
  driver::Debug out;
  out.set_request(in.request());
  // Answers with the same size, so the manager's receive limit is exercised as well as the
  // driver's.
  out.set_data(std::string(big, 'y'));
  ASSERT_TRUE(s.rw->Write(out));
  auto reply = manager->WaitReply(*id, kWait);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body.size(), big);
}

TEST_F(ManagerTest, CloseStreamEndsTheDriversRead) {
  Start();
  auto debug = driver->Open(&Stub::DebugStream, {{"drivername", "6431"}});
  auto run = driver->Open(&Stub::RunStream);
  ASSERT_TRUE(manager->WaitOpenStreams(2, kWait));
  manager->CloseStream(Stream::kDebug);
  driver::Debug in;
  // Cancelling on the server side makes the pending read return false; the reason is available
  // only from Finish.
  EXPECT_FALSE(debug.rw->Read(&in));
  EXPECT_EQ(debug.rw->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The count falls from 2 to 1 once the handler has left, and only then is IsOpen sure to be
  // false for DebugStream. RunStream must not be touched by closing its neighbour.
  ASSERT_TRUE(manager->WaitOpenStreams(1, kWait));
  EXPECT_FALSE(manager->IsOpen(Stream::kDebug));
  EXPECT_TRUE(manager->IsOpen(Stream::kRun));
  // The closing line repeats the metadata given at opening: 6431 decodes to "d1", and the entries
  // not sent are empty.
  EXPECT_TRUE(lines.Wait(R"({"kind":"streamClose","stream":"DebugStream","serviceId":"","projectId":"","driverId":"","driverName":"d1"})"));
  // The driver opens it again, as its link does.
  auto reopened = driver->Open(&Stub::DebugStream);
  ASSERT_TRUE(manager->WaitOpenStreams(2, kWait));
  EXPECT_EQ(manager->Opens(Stream::kDebug), 2);
  // Call blocks until the reply is in, so it needs its own thread while this one plays the driver
  // and answers.
  auto reply = std::async(std::launch::async, [&] {
    Request r;
    r.data = "ping";
    return manager->Call(Stream::kDebug, r, kWait);
  });
  ASSERT_TRUE(reopened.rw->Read(&in));
  EXPECT_EQ(in.data(), "ping");
  driver::Debug out;
  out.set_request(in.request());
  out.set_data("pong");
  ASSERT_TRUE(reopened.rw->Write(out));
  auto got = reply.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "pong");
}

TEST_F(ManagerTest, StartStreamGetsTheInstanceOnEveryOpening) {
  const std::string instance = R"({"id":"inst-1","tables":[{"id":"t1","devices":[{"id":"d1"}]}]})";
  Options o;
  o.instance = instance;
  Start(std::move(o));
  std::string previous;
  // The second round stands for a driver that reconnects: it must get the instance again, under a
  // new request id.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    auto s = driver->Open(&Stub::StartStream);
    driver::StartRequest in;
    ASSERT_TRUE(s.rw->Read(&in));
    EXPECT_EQ(in.config(), instance);
    EXPECT_FALSE(in.request().empty());
    // In the first round `previous` is empty, so this compares ids only from the second round on.
    EXPECT_NE(in.request(), previous);
    previous = in.request();
    driver::StartResult out;
    out.set_request(in.request());
    out.set_message(R"({"code":200,"error":"","result":null})");
    ASSERT_TRUE(s.rw->Write(out));
    // No one waits for the answer to an automatic start, so the manager prints it as startReply. A
    // reply with an id it did not send would come out as unclaimedReply instead.
    EXPECT_TRUE(lines.Wait(R"({"kind":"startReply","stream":"StartStream","request":")" + in.request() +
                           R"(","reply":{"code":200,"error":"","result":null}})"));
    s.rw->WritesDone();
    // The driver ended the stream itself by finishing its writes, so the handler returns normally
    // and the status is OK, not CANCELLED as after CloseStream.
    EXPECT_TRUE(s.rw->Finish().ok());
    ASSERT_TRUE(manager->WaitOpenStreams(0, kWait));
    EXPECT_EQ(manager->Opens(Stream::kStart), opening);
  }
}

TEST_F(ManagerTest, NoInstanceNoAutomaticStart) {
  Start();
  auto s = driver->Open(&Stub::StartStream);
  ASSERT_TRUE(manager->WaitOpenStreams(1, kWait));
  Request r;
  r.config = R"({"id":"by-hand"})";
  auto id = manager->Send(Stream::kStart, r);
  ASSERT_TRUE(id);
  driver::StartRequest in;
  // omitted
  ASSERT_TRUE(s.rw->Read(&in));  // the first request is ours: nothing went out on opening
  EXPECT_EQ(in.request(), *id);
  EXPECT_EQ(in.config(), r.config);
}

TEST_F(ManagerTest, HealthAnswersWhatWasSet) {
  Start();
  struct Case {
    Health set;
    std::vector<std::pair<int, std::string>> errors;
    driver::HealthCheckResponse::ServingStatus want;
  };
  // The second row has errors beside SERVING, so errors do not change the status. The third row
  // expects none, which shows that SetHealth replaces the earlier list instead of adding to it.
  const Case cases[] = {
      {Health::kServing, {}, driver::HealthCheckResponse::SERVING},
      {Health::kServing, {{2, "run failed"}, {6, "健康"}}, driver::HealthCheckResponse::SERVING},
      {Health::kNotServing, {}, driver::HealthCheckResponse::NOT_SERVING},
      {Health::kServiceUnknown, {}, driver::HealthCheckResponse::SERVICE_UNKNOWN},
      {Health::kUnknown, {}, driver::HealthCheckResponse::UNKNOWN},
  };
  EXPECT_EQ(manager->health(), Health::kServing);
  int checks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(HealthName(c.set));
    manager->SetHealth(c.set, c.errors);
    EXPECT_EQ(manager->health(), c.set);
    // A ClientContext serves a single call, so each round makes a new one.
    grpc::ClientContext ctx;
    driver::HealthCheckRequest req;
    req.set_service("svc");
    driver::HealthCheckResponse res;
    ASSERT_TRUE(driver->stub().HealthCheck(&ctx, req, &res).ok());
    EXPECT_EQ(res.status(), c.want);
    ASSERT_EQ(res.errors_size(), static_cast<int>(c.errors.size()));
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(res.errors(static_cast<int>(i)).code(), c.errors[i].first);
      EXPECT_EQ(res.errors(static_cast<int>(i)).message(), c.errors[i].second);
    }
    // Each case makes one check, so the expected total goes 1, 2, 3 and so on; setting the health
    // does not count.
    EXPECT_EQ(manager->HealthChecks(), ++checks);
  }
}

// One of the three data calls through the stub.
driver::Response DataCall(Stub& stub, const std::string& method, const std::string& project, const std::string& data) {
  grpc::ClientContext ctx;
  driver::Request req;
  req.set_project(project);
  req.set_data(data);
  driver::Response res;
  // A name other than "Event" or "CommandLog" falls through to UpdateTableData.
  grpc::Status st = method == "Event"        ? stub.Event(&ctx, req, &res)
                    : method == "CommandLog" ? stub.CommandLog(&ctx, req, &res)
                                             : stub.UpdateTableData(&ctx, req, &res);
  // The manager reports a refusal in the response's status and info fields, so the gRPC call
  // itself has to succeed even where the test expects a failure.
  EXPECT_TRUE(st.ok()) << st.error_message();
  return res;
}

// Project, service and driver are fixed values, which FindTableDataAnswersFromTheRecords looks for
// in the recorded queries.
driver::Response Find(Stub& stub, const std::string& table, const std::string& id) {
  grpc::ClientContext ctx;
  driver::TableDataRequest req;
  req.set_projectid("p");
  req.set_service("svc");
  req.set_driverid("drv");
  req.set_tableid(table);
  req.set_tabledataid(id);
  driver::Response res;
  grpc::Status st = stub.FindTableData(&ctx, req, &res);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return res;
}

TEST_F(ManagerTest, DataCallsAreRecordedPrintedAndAnswered) {
  Start();
  const std::string event = R"({"table":"t1","id":"d1","eventId":"fire","time":1,"data":{}})";
  const std::string log = R"({"serialNo":"s1","status":1,"time":2,"desc":"ok"})";
  const std::string update = R"({"table":"t1","id":"d1","data":{"v":1}})";
  auto e = DataCall(driver->stub(), "Event", "p1", event);
  EXPECT_TRUE(e.status());
  EXPECT_TRUE(DataCall(driver->stub(), "CommandLog", "p1", log).status());
  auto u = DataCall(driver->stub(), "UpdateTableData", "p2", update);
  EXPECT_TRUE(u.status());
  EXPECT_EQ(u.result(), "{}");
  manager->SetUpdateResult(R"({"id":"d1","v":1})");
  EXPECT_EQ(DataCall(driver->stub(), "UpdateTableData", "p2", update).result(), R"({"id":"d1","v":1})");
  // A document that is not JSON is printed as a string, so the line stays one JSON line.
  EXPECT_TRUE(DataCall(driver->stub(), "Event", "p1", "not\njson").status());

  // The data is recorded exactly as received, line break included; only the printed line escapes
  // it.
  EXPECT_THAT(manager->Events(), ::testing::ElementsAre(event, "not\njson"));
  EXPECT_THAT(manager->CommandLogs(), ::testing::ElementsAre(log));
  EXPECT_THAT(manager->TableUpdates(), ::testing::ElementsAre(update, update));
  auto calls = manager->UnaryCalls();
  // The five calls so far, in arrival order: event, log, update, update, event. Index 2 is thus
  // the first update and index 4 the document that is not JSON.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].method, "CommandLog");
  EXPECT_EQ(calls[2].project, "p2");
  EXPECT_EQ(calls[4].data, "not\njson");
  // Compares at once, without waiting, and in order: the calls ran one after another, and the
  // manager prints each before it answers.
  EXPECT_THAT(lines.All(),
              ::testing::ElementsAre(R"({"kind":"event","project":"p1","data":)" + event + "}",
                                     R"({"kind":"commandLog","project":"p1","data":)" + log + "}",
                                     R"({"kind":"updateTableData","project":"p2","data":)" + update + "}",
                                     R"({"kind":"updateTableData","project":"p2","data":)" + update + "}",
                                     R"({"kind":"event","project":"p1","data":"not\njson"})"));

  // A failure answers every unary call with exactly its text (a percent sign included), until lifted.
  manager->SetRecord("t1", "d1", "{}");
  manager->SetUnaryFailure("写入失败 100%");
  for (const std::string method : {"Event", "CommandLog", "UpdateTableData"}) {
    auto res = DataCall(driver->stub(), method, "p1", "{}");
    EXPECT_FALSE(res.status()) << method;
    EXPECT_EQ(res.info(), "写入失败 100%") << method;
  }
  // The record t1/d1 exists, so a false status can only come from the failure in force.
  auto found = Find(driver->stub(), "t1", "d1");
  EXPECT_FALSE(found.status());
  EXPECT_EQ(found.info(), "写入失败 100%");
  manager->SetUnaryFailure(std::nullopt);
  EXPECT_TRUE(DataCall(driver->stub(), "Event", "p1", "{}").status());
  EXPECT_TRUE(Find(driver->stub(), "t1", "d1").status());
  // Two events came before the failure, one was refused and one came after it was lifted, which
  // makes four.
  EXPECT_EQ(manager->Events().size(), 4u);  // refused calls were still received
}

TEST_F(ManagerTest, FindTableDataAnswersFromTheRecords) {
  Options o;
  // Records are keyed by table id, a slash and record id, the same key that SetRecord builds from
  // its two arguments.
  o.records = {{"t1/d1", R"({"id":"d1","name":"烟感"})"}};
  Start(std::move(o));
  manager->SetRecord("", "d2", R"({"id":"d2"})");
  struct Case {
    std::string table, id;
    bool status;
    std::string result, info;
  };
  // The last two rows mix halves of existing keys: d2 is stored only under the empty table id and
  // d1 only under t1, so a lookup by record id alone would wrongly find them.
  const Case cases[] = {
      {"t1", "d1", true, R"({"id":"d1","name":"烟感"})", ""},
      {"", "d2", true, R"({"id":"d2"})", ""},  // an empty table id gives the key "/d2"
      {"t1", "d2", false, "", "记录不存在"},
      {"t2", "d1", false, "", "记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + "/" + c.id);
    auto res = Find(driver->stub(), c.table, c.id);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.result(), c.result);
    EXPECT_EQ(res.info(), c.info);
  }
  auto queries = manager->TableQueries();
  // Queries that found nothing are recorded as well, so four lookups give four entries.
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_EQ(queries[1].projectId, "p");
  EXPECT_EQ(queries[1].service, "svc");
  EXPECT_EQ(queries[1].driverId, "drv");
  EXPECT_EQ(queries[1].tableId, "");
  EXPECT_EQ(queries[1].tableDataId, "d2");
}

// Linux lists each thread of the process as an entry named by its number in this directory; names
// starting with a dot are "." and "..". Returns 0 when the directory cannot be opened.
int ProcessThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// True once the process runs at most `n` threads (threads end a moment after they are joined).
bool WaitThreadsAtMost(int n) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // The count is taken before the deadline is checked, so a process already at or below `n`
  // returns true without sleeping.
  while (ProcessThreads() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How a driver's stream ended: reads what is left, then the call's status.
template <typename Out, typename In>
grpc::StatusCode Ending(DriverStream<Out, In>& s) {
  In in;
  // Finish belongs after the last message, so leftovers such as an unread automatic start request
  // are taken off first.
  while (s.rw->Read(&in)) {
  }
  return s.rw->Finish().error_code();
}

// Opens all seven streams of `d`.
struct AllStreams {
  explicit AllStreams(RawDriver& d)
      : schema(d.Open(&Stub::SchemaStream)), start(d.Open(&Stub::StartStream)), run(d.Open(&Stub::RunStream)),
        write_tag(d.Open(&Stub::WriteTagStream)), batch_run(d.Open(&Stub::BatchRunStream)),
        debug(d.Open(&Stub::DebugStream)), http_proxy(d.Open(&Stub::HttpProxyStream)) {}
  // Uses the streams up: each is read to its end and finished, so call this once. Elements of a
  // braced list are evaluated left to right, so the streams are drained in the order written.
  std::vector<grpc::StatusCode> Endings() {
    return {Ending(schema), Ending(start),  Ending(run),       Ending(write_tag),
            Ending(batch_run), Ending(debug), Ending(http_proxy)};
  }
  // The streams are opened in the order of these members, whatever the order of the initializers.
  DriverStream<driver::SchemaResult, driver::SchemaRequest> schema;
  DriverStream<driver::StartResult, driver::StartRequest> start;
  DriverStream<driver::RunResult, driver::RunRequest> run;
  DriverStream<driver::RunResult, driver::RunRequest> write_tag;
  DriverStream<driver::BatchRunResult, driver::BatchRunRequest> batch_run;
  DriverStream<driver::Debug, driver::Debug> debug;
  DriverStream<driver::HttpProxyResult, driver::HttpProxyRequest> http_proxy;
};

TEST(ManagerShutdown, EndsOpenStreamsAndWaitersAndLeavesNoThread) {
  // ThreadSanitizer starts a helper thread of its own with the process's first thread: let it start
  // before counting, so only threads the manager leaves behind are counted.
  std::thread([] {}).join();
  // Taken before the first manager of this test exists, as the level each round must come back to.
  const int before = ProcessThreads();
  // Repeats the shutdown because its threads can interleave differently each time, and a thread
  // left behind in one round would raise the count in the next.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Lines lines;
    Options o;
    o.print = lines.Sink();
    o.instance = R"({"id":"i"})";  // the start stream's handler is busy writing as well
    auto m = Manager::Start(std::move(o));
    ASSERT_TRUE(m) << m.error().message();
    {
      // The driver and its streams live in this inner scope, so they are gone before the threads
      // are counted.
      RawDriver d((*m)->port());
      AllStreams streams(d);
      ASSERT_TRUE((*m)->WaitOpenStreams(kStreamCount, kWait));
      // The driver never answers this request, so only the shutdown can release the waiter.
      auto id = (*m)->Send(Stream::kRun, Request{});
      ASSERT_TRUE(id);
      auto waiter = std::async(std::launch::async, [&] { return (*m)->WaitReply(*id, kWait); });
      (*m)->Shutdown();
      auto r = waiter.get();
      ASSERT_FALSE(r);
      // Shutdown also ends RunStream, but the waiter must report the shutdown and not the closed
      // stream.
      EXPECT_EQ(r.error().message(), "manager shut down");
      // Checked without waiting: Shutdown returns only after the handlers have unregistered their
      // calls.
      EXPECT_EQ((*m)->OpenStreams(), 0);
      EXPECT_THAT(streams.Endings(), ::testing::Each(grpc::StatusCode::CANCELLED));
      EXPECT_FALSE((*m)->Send(Stream::kRun, Request{}));
      (*m)->Shutdown();  // idempotent
    }
    // Reaches through `m` to the unique_ptr it holds and destroys the manager itself.
    m->reset();
    EXPECT_TRUE(WaitThreadsAtMost(before)) << ProcessThreads() << " threads, " << before << " before";
  }
}

TEST(ManagerStart, RefusesAnAddressItCannotListenOn) {
  Options o;
  // 256 is above 255, the largest value an IPv4 octet can have, so listening fails on any machine.
  // The error names the address as given.
  o.listen = "256.0.0.1:0";
  auto m = Manager::Start(std::move(o));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "manager-sim: cannot listen on 256.0.0.1:0");
}

}  // namespace
}  // namespace managersim
