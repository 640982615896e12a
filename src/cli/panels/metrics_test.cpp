#include "cli/panels/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/fakes_test.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "provider/pricing.h"
#include "provider/provider.h"
#include "tests/support/temp_dir.h"

namespace penlark::cli {
namespace {

event::Event usage(int64_t prompt, int64_t completion, int64_t hit, int64_t miss) {
  event::Event e;
  e.Kind = event::Kind::Usage;
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = prompt;
  u->CompletionTokens = completion;
  u->CacheHitTokens = hit;
  u->CacheMissTokens = miss;
  e.Usage = u;
  return e;
}

event::Event priced(event::Event e, double hit, double input, double output, std::string currency) {
  auto p = std::make_shared<provider::Pricing>();
  p->CacheHit = hit;
  p->Input = input;
  p->Output = output;
  p->Currency = std::move(currency);
  e.Pricing = p;
  return e;
}

event::Event kind(event::Kind k) {
  event::Event e;
  e.Kind = k;
  return e;
}

// Captures warn records for the test's lifetime.
struct LogCapture {
  LogCapture() {
    base::log::SetWriter([this](std::string_view line) {
      std::lock_guard lk(Mu);
      Lines.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::SetWriter({}); }
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lk(Mu);
    std::vector<std::string> out;
    for (const auto& l : Lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::mutex Mu;
  std::vector<std::string> Lines;
};

class MetricsTest : public testsupport::TempDirTest {
 protected:
  base::json::Value writeAndRead(const RunMetrics& m) {
    const std::string p = path("metrics.json");
    EXPECT_TRUE(WriteMetrics(p, m));
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto bytes = base::fs::ReadRegularFile(p, 1 << 20);
    EXPECT_TRUE(bytes);
    EXPECT_FALSE(bytes->ends_with("\n"));
    auto v = base::json::Parse(*bytes);
    EXPECT_TRUE(v) << *bytes;
    return v ? *v : base::json::Value();
  }
};

TEST_F(MetricsTest, CountsAndForwardsEveryEvent) {
  auto inner = std::make_shared<agent::testing::Recorder>();
  MetricsSink sink(inner);
  const std::vector<event::Event> events = {
      kind(event::Kind::TurnStarted),
      priced(usage(1000, 200, 600, 400), 1, 2, 8, "USD"),
      kind(event::Kind::Usage),  // no usage data: counts nothing
      kind(event::Kind::CompactionStarted),
      kind(event::Kind::CompactionDone),  // only the start counts
      usage(50, 5, 0, 50),                // unpriced: tokens and a step, no cost
  };
  for (const auto& e : events) sink.Emit(e);
  ASSERT_EQ(inner->Events().size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(inner->Events()[i].Kind, events[i].Kind);

  const RunMetrics& m = sink.Metrics();
  EXPECT_EQ(m.PromptTokens, 1050);
  EXPECT_EQ(m.CompletionTokens, 205);
  EXPECT_EQ(m.CacheHitTokens, 600);
  EXPECT_EQ(m.CacheMissTokens, 450);
  EXPECT_EQ(m.Steps, 2);
  EXPECT_DOUBLE_EQ(m.Cost, (600 * 1.0 + 400 * 2.0 + 200 * 8.0) / 1e6);
  EXPECT_EQ(m.Currency, "USD");
  EXPECT_EQ(m.Compactions, 1);
}

TEST_F(MetricsTest, FileHoldsTheEightKeysInOrder) {
  const auto v = writeAndRead(RunMetrics{});  // a run without any model call
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"prompt_tokens", "completion_tokens", "cache_hit_tokens",
                                      "cache_miss_tokens", "steps", "cost", "currency", "compactions"}));
  for (const auto& k : keys) {
    if (k == "currency") {
      EXPECT_EQ(v[k], "");
    } else {
      EXPECT_EQ(v[k], 0) << k;
    }
  }
}

TEST_F(MetricsTest, CurrenciesAreNeverAddedTogether) {
  MetricsSink sink(nullptr);
  sink.Emit(priced(usage(0, 1000000, 0, 0), 0, 0, 16, "CNY"));
  sink.Emit(priced(usage(0, 1000000, 0, 0), 0, 0, 2, "USD"));
  sink.Emit(priced(usage(0, 500000, 0, 0), 0, 0, 2, "USD"));
  LogCapture logs;
  const auto v = writeAndRead(sink.Metrics());
  EXPECT_EQ(v["currency"], "USD");
  EXPECT_DOUBLE_EQ(v["cost"].get<double>(), 3.0);  // the USD total only, not 16 + 3
  const auto warns = logs.Matching("run metrics: costs in several currencies");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("CNY"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("16"), std::string::npos) << warns[0];

  // One currency: no warning, and the total is the plain sum.
  MetricsSink one(nullptr);
  one.Emit(priced(usage(0, 1000000, 0, 0), 0, 0, 2, ""));
  one.Emit(priced(usage(0, 1000000, 0, 0), 0, 0, 2, ""));
  LogCapture quiet;
  const auto w = writeAndRead(one.Metrics());
  EXPECT_DOUBLE_EQ(w["cost"].get<double>(), 4.0);
  EXPECT_EQ(w["currency"], "");
  EXPECT_TRUE(quiet.Matching("several currencies").empty());
}

}  // namespace
}  // namespace penlark::cli
