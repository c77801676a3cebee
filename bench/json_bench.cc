// JSON writing of a point-sized record: our writer (through the record binding) against building and
// dumping an nlohmann document of the same content; and reading a configured tag.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "pkg/base/json.h"
#include "runtime/driver/entity/point.h"
#include "runtime/driver/entity/tag.h"

namespace {

// The fields mix value types so that the writers go through their different conversions. A type
// added here also needs a branch in ToNlohmann, or the two benchmarks no longer write the same
// content.
entity::WritePoint MakePoint() {
  entity::WritePoint p;
  p.ID = "device-0001";
  p.CID = "c-17";
  p.Source = "device";
  p.UnixTime = 1709281800123;
  p.Fields = {
      {"fireAlarm", entity::Any(true)},          {"fault", entity::Any(false)},
      {"temperature", entity::Any(23.5)},        {"pressure", entity::Any(entity::MakeDoubleRef(0.101325))},
      {"count", entity::Any(int32_t{42})},       {"state", entity::Any(uint8_t{3})},
      {"software", entity::Any("1.2")},          {"operator", entity::Any(int64_t{7})},
      {"time", entity::Any("2024-03-01 16:30:00")}, {"level", entity::Any(1e-7)},
  };
  return p;
}

// Asks for one type after another; get yields a null pointer when the value holds a different
// type. A value matching no branch becomes JSON null.
nlohmann::json ToNlohmann(const entity::Any& v) {
  if (auto* b = v.get<bool>()) return *b;
  if (auto* d = v.get<double>()) return *d;
  // The reference itself may be empty, which is written as null; otherwise the double behind it is
  // copied, as for pressure (0.101325).
  if (auto* r = v.get<entity::DoubleRef>()) return r->get() ? nlohmann::json(**r) : nlohmann::json();
  if (auto* i = v.get<int32_t>()) return *i;
  if (auto* u = v.get<uint8_t>()) return *u;
  if (auto* l = v.get<int64_t>()) return *l;
  if (auto* s = v.get<std::string>()) return *s;
  return nullptr;
}

void BM_WritePointOurs(benchmark::State& state) {
  entity::WritePoint p = MakePoint();
  for (auto _ : state) {
    base::Result<std::string> out = base::json::Marshal(p);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WritePointOurs);

void BM_WritePointNlohmann(benchmark::State& state) {
  entity::WritePoint p = MakePoint();
  for (auto _ : state) {
    // Built anew in each iteration, because assembling the document is part of the cost being
    // compared, not just the dump.
    nlohmann::json j;
    j["id"] = p.ID;
    j["cid"] = p.CID;
    j["source"] = p.Source;
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [k, v] : p.Fields) fields[k] = ToNlohmann(v);
    // Moved, so the finished object is not copied a second time inside the timed loop.
    j["fields"] = std::move(fields);
    j["time"] = p.UnixTime;
    j["fieldTypes"] = nullptr;
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WritePointNlohmann);

// The adjacent raw literals join into one JSON text with nothing between them, so each piece must
// carry its own commas.
constexpr const char* kTagDoc =
    R"({"id":"t1","name":"温度","systemType":1,"systemAddress":2,"tagValue":{"minValue":0,"maxValue":100,)"
    R"("minRaw":0,"maxRaw":4095},"fixed":2,"mod":1,"range":{"method":"valid","minValue":-20,"maxValue":80,)"
    R"("active":"boundary","conditions":[{"mode":"number","condition":"range","minValue":-20,"maxValue":80,)"
    R"("defaultCondition":true}]}})";

void BM_ReadTagOurs(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh tag per iteration keeps values from the previous read out of this one; its
    // construction and destruction are therefore timed too.
    entity::Tag t;
    base::Status st = base::json::Unmarshal(kTagDoc, t);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ReadTagOurs);

void BM_ParseTagNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    // The false argument turns exceptions off: malformed text would give a discarded value instead
    // of a throw. This only builds a generic document and fills no entity::Tag, so it does less
    // than BM_ReadTagOurs.
    nlohmann::json j = nlohmann::json::parse(kTagDoc, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ParseTagNlohmann);

}  // namespace
