/*
 * Names and classifies data unit types and routes each application data unit to the decoder
 * registered for its type. DataUnitDecoders is a table indexed by type; Decode looks up the
 * decoder, runs it and then judges the number of entries it returned. One table is shared by the
 * whole process and the free functions at the end work on it. It must be set up before frames are
 * decoded, as nothing here locks it.
 */
#include "pkg/protocol/data_unit.h"

#include <fmt/format.h>

#include "pkg/protocol/decoders.h"

namespace protocol {
namespace {

// Display names of the named codes; empty where a code has none.
constexpr std::array<std::string_view, 92> kNames = [] {
  // Starts with every name empty; String relies on the gaps staying so. The size is one more than
  // the highest named code, 91.
  std::array<std::string_view, 92> n{};
  n[0] = "预留";
  n[1] = "上传建筑消防设施系统状态";
  n[2] = "上传建筑消防设施部件运行状态";
  n[3] = "上传建筑消防设施部件模拟量值";
  n[4] = "上传建筑消防设施操作信息";
  n[5] = "上传建筑消防设施软件版本";
  n[6] = "上传建筑消防设施系统配置情况";
  n[7] = "上传建筑消防设施部件配置情况";
  n[8] = "上传建筑消防设施系统时间";
  n[21] = "上传用户信息传输装置运行状态";
  n[24] = "上传用户信息传输装置操作信息";
  n[25] = "上传用户信息传输装置软件版本";
  n[26] = "上传用户信息传输装置配置情况";
  n[28] = "上传用户信息传输装置系统时间";
  n[61] = "读建筑消防设施系统状态";
  n[62] = "读建筑消防设施部件运行状态";
  n[63] = "读建筑消防设施部件模拟量值";
  n[64] = "读建筑消防设施操作信息";
  n[65] = "读建筑消防设施软件版本";
  n[66] = "读建筑消防设施系统配置情况";
  n[67] = "读建筑消防设施部件配置情况";
  n[68] = "读建筑消防设施系统时间";
  n[81] = "读用户信息传输装置运行状态";
  n[84] = "读用户信息传输装置操作信息";
  n[85] = "读用户信息传输装置软件版本";
  n[86] = "读用户信息传输装置配置情况";
  n[88] = "读用户信息传输装置系统时间";
  n[89] = "初始化用户信息传输装置";
  n[90] = "同步用户信息传输装置时钟";
  n[91] = "查岗";
  return n;
}();

}  // namespace

std::string String(DataUnitType t) {
  // The size test guards the index. Code 9 has an empty name and falls through to "用户自定义(9)",
  // while 100 gives "预留(100)".
  if (t < kNames.size() && !kNames[t].empty()) return std::string(kNames[t]);
  if (t >= 92 && t <= 127) return fmt::format("预留({})", unsigned{t});
  return fmt::format("用户自定义({})", unsigned{t});
}

bool IsSystemDataUnitType(DataUnitType t) {
  switch (t) {
    case 1: case 5: case 6: case 8: case 61: case 65: case 66: return true;
    default: return false;
  }
}

bool IsComponentDataUnitType(DataUnitType t) {
  switch (t) {
    case 2: case 3: case 7: case 62: case 63: case 67: return true;
    default: return false;
  }
}

bool IsEventDataUnitType(DataUnitType t) { return t == 4 || t == 24; }

bool IsUITDDataUnitType(DataUnitType t) { return t == 21 || t == 25 || t == 26 || t == 28; }

base::Status CheckDataUnitLength(size_t size, const PDU& pdu) {
  // With a declared count of 0 only empty data passes.
  const size_t want = size * static_cast<size_t>(pdu.Data.Entries);
  if (pdu.Data.Data.size() == want) return {};
  return base::ErrorfCode(base::Code::kInvalidArgument,
                          "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 {}, 期望的数据长度为 {}, 实际数据长度为 {}",
                          pdu.Data.Entries, want, pdu.Data.Data.size());
}

DataUnitDecoders::DataUnitDecoders(WarningSink sink, const base::Clock& clock)
    : sink_(std::move(sink)), clock_(&clock) {}

void DataUnitDecoders::Register(DataUnitType type, std::shared_ptr<const DataUnitDecoder> decoder) {
  // Storing a null decoder makes the type unsupported again.
  decoders_[type] = std::move(decoder);
}

base::Result<EntryList> DataUnitDecoders::Decode(const PDU& pdu) const {
  const DataUnitType type = pdu.Data.Identifier;
  // Null where nothing was registered: type 7 has a name but no standard decoder, so it is refused
  // under that name.
  const auto& decoder = decoders_[type];
  if (!decoder) {
    return base::ErrorfCode(base::Code::kInvalidArgument, "不支持的数据单元类型 {}", String(type));
  }
  auto entries = decoder->Decode(pdu, *clock_);
  if (!entries) return entries;
  // An empty list is an error even if the declared count is 0, so a successful result holds at
  // least one entry.
  if (entries->empty()) {
    return base::ErrorfCode(base::Code::kInvalidArgument,
                            "无效的应用数据单元,信息对象数目为 {} 项, 实际解析结果为 {} 项", pdu.Data.Entries, 0);
  }
  // A differing count is only a warning, since one entry may combine several objects, as analog
  // values do. The sink is tested because calling an empty std::function throws.
  if (entries->size() != static_cast<size_t>(pdu.Data.Entries) && sink_) {
    sink_(fmt::format("信息对象数目不匹配, 数据单元中的数据项数量为 {} 项, 实际解析结果为 {} 项", pdu.Data.Entries,
                      entries->size()));
  }
  return entries;
}

std::shared_ptr<DataUnitDecoders> NewDataUnitDecoders(WarningSink sink, const base::Clock& clock) {
  auto d = std::make_shared<DataUnitDecoders>(std::move(sink), clock);
  RegisterStandardDecoders(*d);
  return d;
}

namespace {

std::shared_ptr<DataUnitDecoders>& processTable() {
  // Returned by reference so that InitDataUnitDecoders can replace the pointer itself.
  static std::shared_ptr<DataUnitDecoders> table = NewDataUnitDecoders(nullptr);
  return table;
}

}  // namespace

// Do not keep this reference across InitDataUnitDecoders, which destroys the table it refers to.
DataUnitDecoders& ProcessDataUnitDecoders() { return *processTable(); }

void InitDataUnitDecoders(WarningSink sink, const base::Clock& clock) {
  // Decoders added earlier through RegisterDataUnitDecoder are lost with the old table, so call
  // this first and register afterwards.
  processTable() = NewDataUnitDecoders(std::move(sink), clock);
}

void RegisterDataUnitDecoder(DataUnitType type, std::shared_ptr<const DataUnitDecoder> decoder) {
  ProcessDataUnitDecoders().Register(type, std::move(decoder));
}

base::Result<EntryList> DecodeDataUnit(const PDU& pdu) { return ProcessDataUnitDecoders().Decode(pdu); }

void Entry::VisitFields(FieldVisitor& visit) const {
  // The map is a temporary that ends with the loop; a visitor must copy any value it wants to
  // keep.
  for (const auto& [key, value] : Fields()) visit(key, value);
}

}  // namespace protocol
