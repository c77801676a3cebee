#include "runtime/logger/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/logger/test_support.h"

namespace logger {
namespace {

using testing::CaptureSink;

// 2024-03-01 16:30:00.120 in Asia/Shanghai.
const base::Time kAt{std::chrono::microseconds(1709281800120000)};

// Installs loggers as the process-wide default and puts the earlier one back after each test.
// Tests that loop over cases assign a new sink_ before Install, so each case sees just its own
// lines.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Default(); }
  // An installed logger holds a plain pointer to clock_, so it must stop being the default before
  // the fixture's members are destroyed.
  void TearDown() override { SetDefault(saved_); }

  // A default logger with the runtime's syslog, writing into `sink_`.
  Logger Install(bool json, int64_t level) {
    Logger l = NewLogger(sink_, json, level, Syslog{"p1-s1-d1", "p1"}, &clock_);
    // Installing as default is needed even when the test logs through the returned logger: context
    // fields take a missing service or project from the default logger's syslog, not from the
    // logger that writes.
    SetDefault(l);
    return l;
  }

  testing::ScopedTimeZone tz_{"Asia/Shanghai"};
  base::ManualClock clock_{kAt};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Logger has no default constructor, so the member needs an initial value here.
  Logger saved_ = Default();
};

// A text line's time is kept per thread for its whole second: each line must still show its own time,
// and a change of zone at once.
TEST_F(LoggerTest, TextLineTimeFollowsClockAndZone) {
  Logger l = Install(false, 4);
  auto timeOf = [&] {
    const std::string line = sink_->Lines().back();
    return line.substr(0, line.find(' '));
  };
  l.Infof("a");
  EXPECT_EQ(timeOf(), "time=2024-03-01T16:30:00.120+08:00");
  // 120 ms + 1885 ms = 2005 ms, so the second moves on by two and the fraction becomes 005, which
  // also checks the zero padding.
  clock_.Advance(std::chrono::milliseconds(1885));
  l.Infof("b");
  EXPECT_EQ(timeOf(), "time=2024-03-01T16:30:02.005+08:00");
  clock_.Set(kAt);
  {
    testing::ScopedTimeZone utc("UTC");
    l.Infof("c");
    EXPECT_EQ(timeOf(), "time=2024-03-01T08:30:00.120Z");
  }
  // The clock still stands at the second of the line before, so here the zone change alone must
  // make the kept text stale.
  l.Infof("d");
  EXPECT_EQ(timeOf(), "time=2024-03-01T16:30:00.120+08:00");
}

TEST_F(LoggerTest, ContextLinesInBothFormats) {
  // The error text holds a space, which is what gets it quoted in the text line; valid Chinese
  // characters alone stay bare.
  base::Context ctx = NewErrorContext(NewPMContext(base::Context(), "p", "m"), base::Errorf("连接 失败"));
  struct Case {
    bool json;
    const char* want;
  };
  // The two formats differ in the fraction: JSON drops trailing zeros (.12), text always prints
  // three digits (.120). Project "p" from the context wins over the syslog's "p1", while the
  // service comes from the syslog.
  const std::vector<Case> cases = {
      {true,
       R"({"time":"2024-03-01T16:30:00.12+08:00","level":"INFO","msg":"接收数据: 客户端=1.2.3.4. 开始接收数据",)"
       R"("logType":"__syslog__","service":"p1-s1-d1","module":"m","projectId":"p","detail":"连接 失败"})"
       "\n"},
      {false,
       R"(time=2024-03-01T16:30:00.120+08:00 level=INFO msg="接收数据: 客户端=1.2.3.4. 开始接收数据" )"
       R"(logType=__syslog__ service=p1-s1-d1 module=m projectId=p detail="连接 失败")"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    sink_ = std::make_shared<CaptureSink>();
    Logger l = Install(c.json, 4);
    l.InfoContext(ctx, "接收数据: 客户端={}. 开始接收数据", "1.2.3.4");
    ASSERT_EQ(sink_->Lines().size(), 1u);
    EXPECT_EQ(sink_->Lines()[0], c.want);
  }
}

TEST_F(LoggerTest, ContextFieldsFollowTheFixedOrder) {
  Logger l = Install(true, 4);
  // The setters run in another order than the fields are printed, so the output order cannot come
  // from the order of calls. No project is set, which brings in "p1" from the syslog.
  base::Context ctx = NewDetailContext(base::Context(), "d");
  ctx = NewTableDataContext(NewFocusContext(NewSuggestContext(NewGroupContext(ctx, "g"), "s"), 7), "dev");
  // Sets the table data a second time: "dev2" must replace "dev" and not appear beside it.
  ctx = NewTDMContext(ctx, "tbl", "dev2", "mod");
  // The data field is added to a logger that already has the context's fields, so it comes last,
  // and the vector is printed as a JSON array, not as a quoted string.
  l.WithContext(ctx).NewData(std::vector<int>{1, 2}).Warnf("w");
  EXPECT_EQ(sink_->Lines().at(0),
            R"({"time":"2024-03-01T16:30:00.12+08:00","level":"WARN","msg":"w","logType":"__syslog__",)"
            R"("service":"p1-s1-d1","module":"mod","projectId":"p1","table":"tbl","group":"g","suggest":"s",)"
            R"("focus":7,"tableData":"dev2","detail":"d","data":[1,2]})"
            "\n");
}

TEST_F(LoggerTest, EmptyContextPartsAreLeftOut) {
  Install(true, 4);
  SetDefault(NewLogger(sink_, true, 4, Syslog{}, &clock_));  // no service, no project
  // An ok status adds no detail, and a focus of 0 counts as absent.
  base::Context ctx = NewFocusContext(NewErrorContext(base::Context(), base::Status()), 0);
  WithContext(ctx).Infof("plain");
  // The focus of -3 must be left out as well, since a focus is printed just when above 0.
  LogError le{"retry later", -3, base::Errorf("E")};
  WithContext(NewErrorContext(base::Context(), le)).Errorf("x");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"time":"2024-03-01T16:30:00.12+08:00","level":"INFO","msg":"plain"})" "\n");
  EXPECT_EQ(lines[1],
            R"({"time":"2024-03-01T16:30:00.12+08:00","level":"ERROR","msg":"x","suggest":"retry later","detail":"E"})"
            "\n");
}

TEST_F(LoggerTest, LevelsSelectSeverities) {
  struct Case {
    int64_t level;
    std::vector<std::string> written;
  };
  // The numbers 6 and -1 lie outside 0..5 and behave like 4, the information level.
  const std::vector<Case> cases = {
      {0, {"ERROR"}}, {1, {"ERROR"}}, {2, {"ERROR"}}, {3, {"WARN", "ERROR"}}, {4, {"INFO", "WARN", "ERROR"}},
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}}, {6, {"INFO", "WARN", "ERROR"}}, {-1, {"INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    sink_ = std::make_shared<CaptureSink>();
    Install(false, c.level);
    Debugf("m");
    Infof("m");
    Warnf("m");
    Errorf("m");
    std::vector<std::string> got;
    for (const auto& line : sink_->Lines()) {
      auto p = line.find("level=");
      // Skips the six characters of "level=" and stops at the next space: for "level=WARN " the
      // length is (p + 10) - p - 6 = 4.
      got.push_back(line.substr(p + 6, line.find(' ', p) - p - 6));
    }
    EXPECT_EQ(got, c.written);
    EXPECT_EQ(IsLevelEnabled(5), c.level == 5);
  }
}

TEST_F(LoggerTest, SetLevelReachesLoggersMadeEarlier) {
  Install(true, 4);
  // Derived twice, through the context and then through a field, before the level changes; both
  // steps must keep the shared level holder.
  Logger derived = WithContext(NewPMContext(base::Context(), "p", "m")).WithField("k", 1);
  derived.Debugf("hidden");
  EXPECT_FALSE(IsLevelEnabled(5));
  SetLevel(5);
  EXPECT_TRUE(IsLevelEnabled(5));
  derived.Debugf("shown");
  // Level 0 lets errors alone through, so the warning below is dropped and one line remains in the
  // sink.
  SetLevel(0);
  derived.Warnf("hidden too");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"shown")"), std::string::npos);
}

TEST_F(LoggerTest, TextValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The long values place the special byte on purpose: '=' at index 8 is the first byte of the
  // second eight-byte word, \x7f at index 15 its last. Bytes that are not valid UTF-8 are escaped
  // one by one, as with the cut-off character \xe6\x88 and the surrogate encoding \xed\xa0\x80.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"bell\x07", R"("bell\x07")"},
      {"火警", "火警"},
      {"bad\xff", R"("bad\xff")"},
      // Longer than a word of eight bytes: what needs quoting or escaping anywhere in the text, at or after
      // a word's edge, among multi-byte characters.
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefgh=ijklmnop", R"("abcdefgh=ijklmnop")"},
      {"abcdefghijklmno\x7f", R"("abcdefghijklmno\x7f")"},
      {"火警火警0123456789", "火警火警0123456789"},
      {"发送数据: 开始向客户端 '127.0.0.1:1' 发送数据: [64 64 0 0 1]", R"("发送数据: 开始向客户端 '127.0.0.1:1' 发送数据: [64 64 0 0 1]")"},
      {"abcdefgh ijklmn\\o", R"("abcdefgh ijklmn\\o")"},
      {"abcdefgh ijklmn\"o", R"("abcdefgh ijklmn\"o")"},
      {"abcdefgh ijklmn\to", R"("abcdefgh ijklmn\to")"},
      {"0123456789 cut \xe6\x88", R"("0123456789 cut \xe6\x88")"},
      {"0123456789\xed\xa0\x80" "abcdefgh", R"("0123456789\xed\xa0\x80abcdefgh")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    sink_ = std::make_shared<CaptureSink>();
    // The number and the boolean after the value show that a quoted text ends properly and that
    // such values stay bare.
    Install(false, 4).WithField("v", c.value, "n", 2.5, "b", true).Infof("m");
    EXPECT_EQ(sink_->Lines().at(0),
              "time=2024-03-01T16:30:00.120+08:00 level=INFO msg=m v=" + c.want + " n=2.5 b=true\n");
  }
}

TEST_F(LoggerTest, LnFormsJoinWithSpaces) {
  Logger l = Install(true, 4);
  l.Infoln("a", 1, 2.5, true);
  // The same key twice in one call: the second pair finds the first already merged and replaces
  // its value. The closing brace in the expected text below proves that no other field follows.
  l.WithField("k", "first", "k", "second").Println("x");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"a 1 2.5 true")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"x","k":"second"})"), std::string::npos);
}

TEST_F(LoggerTest, FileOutputWithoutPathWritesToStandardOutput) {
  Config cfg;
  cfg.Level = 4;
  cfg.Format = "json";
  // OutputFile is not set, so InitLogger passes over the rotating file and ends in its standard
  // output branch.
  cfg.Output = "file";
  ::testing::internal::CaptureStdout();
  InitLogger(cfg);
  Infof("to stdout");
  Default().Flush();  // the standard output's sink writes in batches
  std::string out = ::testing::internal::GetCapturedStdout();
  // InitLogger uses the system clock, not clock_, so the time at the start of the line is not
  // compared.
  EXPECT_NE(out.find(R"("level":"INFO","msg":"to stdout"})"), std::string::npos) << out;
}

// A descriptor sink gathers lines and writes them in order, whole: at Flush, once a batch is full, and by
// itself shortly after a line was written when nothing else comes.
TEST(FdSinkTest, LinesLeaveWholeAndInOrderInBatches) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 0);  // room for a whole batch before it is read
  // Reads until at least `want` bytes have come, or gives up after ten seconds without data, so a
  // lost line fails the comparison instead of hanging the test. A read may return more than
  // `want`, and surplus bytes fail it too.
  auto readAll = [&](size_t want) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  {
    FdSink sink(fds[1]);
    sink.Write("one\n");
    sink.Write("two\n");
    sink.Flush();
    EXPECT_EQ(readAll(8), "one\ntwo\n");

    sink.Write("by itself\n");  // no Flush: the sink's thread writes it
    EXPECT_EQ(readAll(10), "by itself\n");

    const std::string line(1000, 'x');
    std::string want;
    // Adds lines until their total reaches the batch size. Each starts with its number, so a lost,
    // torn or reordered line changes the text; the first is 1 + 1000 + 1 = 1002 bytes.
    for (int i = 0; FdSink::kBatchBytes > want.size(); ++i) {
      std::string l = std::to_string(i) + line + "\n";
      sink.Write(l);
      want += l;
    }
    EXPECT_EQ(readAll(want.size()), want);
    sink.Write("after a full batch\n");  // the sink's thread still writes it by itself
    EXPECT_EQ(readAll(19), "after a full batch\n");
    // Neither flushed nor read inside the block, so the line must have reached the pipe by the
    // time the destructor returns.
    sink.Write("last\n");
  }  // the destructor writes what is held
  EXPECT_EQ(readAll(5), "last\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A batch the writer writes itself must leave the flusher waiting as an idle flusher, so that the next line
// wakes it and leaves within kFlushEvery: whether one outsized line filled the batch at once (the flusher
// was never woken), or a burst filled it while the flusher was still waking for the burst's first line
// (repeated, because the order of the two threads is the race's).
TEST(FdSinkTest, ALineAfterABatchTheWriterFlushedLeavesByItself) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 0);
  auto read = [&](size_t want) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;  // twenty times the flush period
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  {
    FdSink sink(fds[1]);
    const std::string line(1000, 'x');
    for (int round = 0; round < 30; ++round) {
      sink.Write("idle\n");  // written by the flusher, which then waits for a line again
      ASSERT_EQ(read(5), "idle\n") << "round " << round;
      std::string batch;
      if (round % 2 == 0) {
        batch = std::string(FdSink::kBatchBytes, 'y') + "\n";
        sink.Write(batch);
      } else {
        while (batch.size() < FdSink::kBatchBytes) {  // the first line wakes the flusher, the last writes them all
          sink.Write(line + "\n");
          batch += line + "\n";
        }
      }
      ASSERT_EQ(read(batch.size()).size(), batch.size()) << "round " << round;
      sink.Write("after\n");
      ASSERT_EQ(read(6), "after\n") << "round " << round;
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace logger
