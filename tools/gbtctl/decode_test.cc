// Runs the real gbtctl binary on captured frames and compares its whole output.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct RunResult {
  std::string out;
  // Stays -1 when the process could not be started, which no expected status matches.
  int status = -1;
};

// Runs `gbtctl decode <args>` (args already shell-quoted) with `input` on standard input.
RunResult RunDecode(const std::string& args, const std::string& input) {
  // One file per process and call: test cases may run as parallel processes.
  static int calls = 0;
  const std::string inPath =
      ::testing::TempDir() + "gbtctl_decode_input_" + std::to_string(getpid()) + "_" + std::to_string(++calls);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command reads it.
  std::ofstream(inPath, std::ios::binary) << input;
  // Standard error is thrown away, so failures that print only there can be checked by status
  // alone. args goes through the shell unchanged, which is why values with spaces carry their own
  // quotes.
  const std::string cmd = std::string(GBTCTL_PATH) + " decode " + args + " < " + inPath + " 2>/dev/null";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status rather than the exit code. A process ended by a signal is
  // reported as -1.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::remove(inPath.c_str());
  return r;
}

// Fixes the time stamp of the answers, which appears in them as 00000c0f0c1a: second 0, minute 0,
// hour 12, day 15, month 12, year 26. The trailing space lets a frame be appended directly.
const std::string kNow = "--now '2026-12-15 12:00:00' ";

// Frames sent 2026-03-05 10:09:08 by device 0a0b0c0d0e0f to centre 000000000000.
const std::string kComponentState =  // seq 1: component 1/2 type 3 at 0a0bc0ff, state + power fault, "火警"
    "40400100010008090a05031a0a0b0c0d0e0f00000000000030000202010102030a0bc0ff0101bbf0beaf00000000000000000000"
    "00000000000000000000000000000000000a090805031af02323";
// Its checksum is the sum of the bytes between 4040 and the checksum itself: 0x02 + 0x01 for
// sequence and version, 0x3d for the time, 0x4b for the source address and 0x02 for the command
// make 0x8d, or 141. A changed frame needs a new sum, except where a mismatch is wanted.
const std::string kHeartbeat = "40400200010008090a05031a0a0b0c0d0e0f0000000000000000028d2323";  // seq 2, L = 0
const std::string kType7 = "40400300010008090a05031a0a0b0c0d0e0f0000000000000200020700972323";  // seq 3
// The length 0x22 is 34: two bytes for type and count, then two records of 16 bytes. The values
// are signed with the low byte first, so 1900 is 25 and 9cff is -100.
const std::string kAnalogs =  // seq 4: two analog values of one component in one second
    "40400400010008090a05031a0a0b0c0d0e0f0000000000002200020302010102000000010319000a090805031a0101020000000105"
    "9cff0a090805031af62323";
// The byte 21 has two bits set, which give the two true flags, reset and confirm; the 07 after it
// is the operator.
const std::string kOperation =  // seq 5: facility operation record, reset + confirm, operator 7
    "40400500010008090a05031a0a0b0c0d0e0f0000000000000c00020401010221070a090805031a092323";
// The 03 before the text is its length in bytes. The characters < & > are chosen because the JSON
// output must escape them.
const std::string kConfig = "40400600010008090a05031a0a0b0c0d0e0f0000000000000600051a01033c263e582323";  // "<&>"

// The part shared by the expected lines: these frames differ in sequence and content but not in
// versions, time or addresses.
const std::string kFrameHead =
    R"("majorVersion":1,"subVersion":0,"time":"2026-03-05 10:09:08","sourceAddress":"0a0b0c0d0e0f",)"
    R"("targetAddress":"000000000000",)";

// The identifier 16973823 is 0x0102ffff, with system type 1 and system address 2 in its upper two
// bytes. The state 0101 sets bits 0 and 8, matching "state" and "powerFault". The answer repeats
// the sequence number and swaps the two addresses.
const std::string kComponentStateLine =
    R"({"frame":{"seq":1,)" + kFrameHead +
    R"("dataLength":48,"command":2,"checksum":240,"gotChecksum":240,"checkPass":true},)"
    R"("dataUnit":{"type":2,"name":"上传建筑消防设施部件运行状态","entries":1},)"
    R"("entries":[{"kind":"BuildingComponentStateEntry","identifier":16973823,"time":"2026-03-05 08:09:10",)"
    R"("systemType":1,"systemAddress":2,"componentType":3,"componentAddress":"0a0bc0ff","fields":{"delay":false,)"
    R"("description":"火警","fault":false,"feedback":false,"fire":false,"powerFault":true,"reverse10":false,)"
    R"("reverse11":false,"reverse12":false,"reverse13":false,"reverse14":false,"reverse15":false,"reverse9":false,)"
    R"("running":false,"shield":false,"state":true,"supervisory":false}}],"warnings":[],)"
    R"("answer":"40400100010000000c0f0c1a0000000000000a0b0c0d0e0f0200030200952323"})"
    "\n";

// A heartbeat has no data unit, so type and count are shown as 0, and the answer carries 0000 in
// that place.
const std::string kHeartbeatLine =
    R"({"frame":{"seq":2,)" + kFrameHead +
    R"("dataLength":0,"command":2,"checksum":141,"gotChecksum":141,"checkPass":true},)"
    R"("dataUnit":{"type":0,"name":"预留","entries":0},"entries":[],"warnings":[],)"
    R"("answer":"40400200010000000c0f0c1a0000000000000a0b0c0d0e0f0200030000942323"})"
    "\n";

TEST(DecodeCommandTest, GoldenLines) {
  struct Case {
    std::string name;
    std::string args;
    std::string input;
    std::string out;
    int status;
  };
  // The two analog values belong to one component and one second, so they merge into one entry;
  // the frame announced 2, hence the warning, which leaves the status at 0. The wrong-checksum
  // case cuts off the last 6 digits, the checksum and 2323, and puts 8e in place of 8d. In the
  // standard input case the first frame is split after 20 digits by a space and a tab, and must
  // still give the normal line. The "zz" case shows that frames after a bad one are still decoded.
  const std::vector<Case> cases = {
      {"component state, confirmed", kNow + kComponentState, "", kComponentStateLine, 0},
      {"heartbeat confirmed with type 0", kNow + kHeartbeat, "", kHeartbeatLine, 0},
      {"analog values merge and warn", kNow + kAnalogs, "",
       R"({"frame":{"seq":4,)" + kFrameHead +
           R"("dataLength":34,"command":2,"checksum":246,"gotChecksum":246,"checkPass":true},)"
           R"("dataUnit":{"type":3,"name":"上传建筑消防设施部件模拟量值","entries":2},)"
           R"("entries":[{"kind":"BuildingComponentAnalogValueEntry","identifier":16908287,)"
           R"("time":"2026-03-05 08:09:10","systemType":1,"systemAddress":1,"componentType":2,)"
           R"("componentAddress":"00000001","fields":{"pressurekPa":-100,"temperature":25}}],)"
           R"("warnings":["信息对象数目不匹配, 数据单元中的数据项数量为 2 项, 实际解析结果为 1 项"],)"
           R"("answer":"40400400010000000c0f0c1a0000000000000a0b0c0d0e0f0200030300992323"})"
           "\n",
       0},
      {"operation record: an event without time member", kNow + kOperation, "",
       R"({"frame":{"seq":5,)" + kFrameHead +
           R"("dataLength":12,"command":2,"checksum":9,"gotChecksum":9,"checkPass":true},)"
           R"("dataUnit":{"type":4,"name":"上传建筑消防设施操作信息","entries":1},)"
           R"("entries":[{"kind":"BFFSystemOperationRecordEventEntry","identifier":4,"systemType":1,"systemAddress":2,)"
           R"("fields":{"confirm":true,"eliminateAlarm":false,"manualAlarm":false,"operationTime":"2026-03-05 08:09:10",)"
           R"("operator":7,"reset":true,"reverse":false,"selfCheck":false,"silencer":false,"testOp":false}}],)"
           R"("warnings":[],"answer":"40400500010000000c0f0c1a0000000000000a0b0c0d0e0f02000304009b2323"})"
           "\n",
       0},
      {"response frame, configuration text escaped", kNow + kConfig, "",
       R"({"frame":{"seq":6,)" + kFrameHead +
           R"("dataLength":6,"command":5,"checksum":88,"gotChecksum":88,"checkPass":true},)"
           R"("dataUnit":{"type":26,"name":"上传用户信息传输装置配置情况","entries":1},)"
           R"("entries":[{"kind":"UITDConfigEntry","identifier":26,"time":"2026-03-05 10:09:08",)"
           R"("fields":{"uitdConfig":"\u003c\u0026\u003e"}}],"warnings":[],)"
           R"("answer":"40400600010000000c0f0c1a0000000000000a0b0c0d0e0f0200031a00b22323"})"
           "\n",
       0},
      {"type without decoder is denied", kNow + kType7, "",
       R"({"frame":{"seq":3,)" + kFrameHead +
           R"("dataLength":2,"command":2,"checksum":151,"gotChecksum":151,"checkPass":true},)"
           R"("dataUnit":{"type":7,"name":"上传建筑消防设施部件配置情况","entries":0},"entries":[],"warnings":[],)"
           R"("answer":"40400300010000000c0f0c1a0000000000000a0b0c0d0e0f02000607009f2323",)"
           R"("error":"不支持的数据单元类型 上传建筑消防设施部件配置情况"})"
           "\n",
       1},
      {"wrong checksum: no answer", kNow + kHeartbeat.substr(0, kHeartbeat.size() - 6) + "8e2323", "",
       R"({"frame":{"seq":2,)" + kFrameHead +
           R"("dataLength":0,"command":2,"checksum":142,"gotChecksum":141,"checkPass":false},)"
           R"("dataUnit":{"type":0,"name":"预留","entries":0},"entries":[],"warnings":[],)"
           R"("error":"校验码不匹配, 期望校验码 142, 实际为 141"})"
           "\n",
       1},
      {"too short to be a frame", "40402323", "",
       R"({"entries":[],"warnings":[],"error":"无效的数据包, 数据包长度为 4, 期望的数据包长度至少为 30"})"
       "\n",
       1},
      {"not hexadecimal", "4g40", "",
       R"({"entries":[],"warnings":[],"error":"encoding/hex: invalid byte: U+0067 'g'"})"
       "\n",
       1},
      {"standard input: one frame per line, white space ignored, blank lines skipped", kNow,
       "\n" + kComponentState.substr(0, 20) + " \t" + kComponentState.substr(20) + "\n   \n" + kHeartbeat + "\n",
       kComponentStateLine + kHeartbeatLine, 0},
      {"a failure among good frames sets the status", kNow + kHeartbeat + " zz " + kHeartbeat, "",
       kHeartbeatLine + R"({"entries":[],"warnings":[],"error":"encoding/hex: invalid byte: U+007A 'z'"})" + "\n" +
           kHeartbeatLine,
       1},
      {"--now=TIME form", "--now='2026-12-15 12:00:00' " + kHeartbeat, "", kHeartbeatLine, 0},
      {"bad --now", "--now 2026-12-15 " + kHeartbeat, "", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunDecode(c.args, c.input);
    // The output is compared byte for byte, including the line breaks between frames.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(DecodeCommandTest, CenturyOfTimeStampsFollowsNow) {
  // The heartbeat carries the year only as 1a, which is 26. With the clock in 2126 it must be read
  // as 2126, whereas the other tests, with a clock in 2026, read the same bytes as 2026.
  RunResult r = RunDecode("--now '2126-01-01 00:00:00' " + kHeartbeat, "");
  EXPECT_NE(r.out.find(R"("time":"2126-03-05 10:09:08")"), std::string::npos) << r.out;
  // The answer writes the year 2126 with two digits as well, so it ends in 1a again; the time
  // reads 00000001011a for midnight on 1 January.
  EXPECT_NE(r.out.find(R"("answer":"40400200010000000001011a)"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
