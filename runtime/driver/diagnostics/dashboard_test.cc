// The Grafana dashboard shipped in docs/ reads only metrics the program serves: every metric name in its
// queries is one /metrics renders (a histogram through its _bucket, _sum and _count series).
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "runtime/driver/diagnostics/counters.h"

namespace diagnostics {
namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// The metric names of `query`: the words that start with the program's prefixes (functions, label names
// and Grafana's variables do not).
void NamesIn(const std::string& query, std::set<std::string>& names) {
  for (size_t i = 0; i < query.size();) {
    if (!NameChar(query[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < query.size() && NameChar(query[end])) ++end;
    const std::string word = query.substr(i, end - i);
    const bool quoted = i > 0 && query[i - 1] == '"';  // a label value
    if (!quoted && (word.rfind("gbt_", 0) == 0 || word.rfind("process_", 0) == 0)) names.insert(word);
    i = end;
  }
}

// Every "expr" and template "query" text of the dashboard, at any depth.
void Queries(const base::json::Value& v, std::vector<std::string>& out) {
  for (const auto& m : v.members) {
    if (m.value.kind == base::json::Value::Kind::kString && (m.key == "expr" || m.key == "definition")) {
      out.push_back(m.value.text);
    }
    Queries(m.value, out);
  }
  for (const auto& item : v.items) Queries(item, out);
}

// The series names /metrics renders, from a real Counters.
std::set<std::string> Served() {
  Counters c("mqtt");
  std::istringstream lines(c.Render());
  std::set<std::string> names;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

TEST(DashboardTest, EveryMetricItQueriesIsServed) {
  std::ifstream file(std::string(GBT_SOURCE_DIR) + "/docs/grafana-dashboard.json");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  auto doc = base::json::Parse(text.str());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();

  std::vector<std::string> queries;
  Queries(*doc, queries);
  std::set<std::string> used;
  for (const std::string& q : queries) NamesIn(q, used);
  // Both latency histograms and the counters of every section are on it.
  EXPECT_GT(queries.size(), 20u);
  for (const char* want : {"gbt_frame_answer_latency_seconds_bucket", "gbt_frame_publish_latency_seconds_bucket",
                           "gbt_device_connections_open", "gbt_frames_received_total", "gbt_mapping_queue_depth",
                           "gbt_points_published_total", "gbt_events_total"}) {
    EXPECT_EQ(used.count(want), 1u) << want;
  }

  const std::set<std::string> served = Served();
  for (const std::string& name : used) EXPECT_EQ(served.count(name), 1u) << name << " is not in /metrics";
}

}  // namespace
}  // namespace diagnostics
