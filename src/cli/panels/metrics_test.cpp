#include "cli/panels/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "agent/session.h"
#include "agent/textsink.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "provider/pricing.h"
#include "provider/provider.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_openai.h"
#include "tests/support/temp_dir.h"
#include "tool/tool.h"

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

// A reply without a cache split: the run metrics price its whole prompt, as the usage line does.
TEST_F(MetricsTest, AReplyWithoutACacheSplitIsPricedAsTheUsageLineShows) {
  MetricsSink sink(nullptr);
  const event::Event e = priced(usage(1300, 5, 0, 0), 0.5, 1, 2, "$");
  sink.Emit(e);
  EXPECT_DOUBLE_EQ(sink.Metrics().Cost, (1300 * 1.0 + 5 * 2.0) / 1e6);
  provider::Usage shown = *e.Usage;
  shown.TotalTokens = 1305;
  EXPECT_EQ(agent::FormatUsageLine(&shown, e.Pricing.get(), nullptr),
            "  · 1305 tok · in 1300 (0 cached / 1300 new) · out 5 · $0.0013");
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

// Real turns of an agent against the scripted model service: the sink sits between the agent and
// the one-shot runner's text output, as the runner places it.
TEST_F(MetricsTest, RealTurnsAndACompaction) {
  using testsupport::OpenAIStream;
  testsupport::FakeModelServer srv;
  auto answer = [](const std::string& text, int prompt, int completion, int hit) {
    return OpenAIStream()
        .Text(text)
        .Finish("stop")
        .Usage({{"prompt_tokens", prompt},
                {"completion_tokens", completion},
                {"total_tokens", prompt + completion},
                {"prompt_cache_hit_tokens", hit},
                {"prompt_cache_miss_tokens", prompt - hit}})
        .Done();
  };
  srv.Enqueue(answer("first answer", 1000, 100, 400));
  srv.Enqueue(OpenAIStream().Text("no usage reported").Finish("stop").Done());
  srv.Enqueue(answer("summary of the talk", 300, 50, 0));  // the compaction's own call
  srv.Enqueue(answer("third answer", 200, 20, 100));

  std::ostringstream out;
  auto metrics = std::make_shared<MetricsSink>(std::make_shared<agent::TextSink>(out, nullptr, 80));
  auto pricing = std::make_shared<provider::Pricing>();
  pricing->CacheHit = 0.5;
  pricing->Input = 2;
  pricing->Output = 8;
  pricing->Currency = "USD";
  agent::Options opts;
  opts.Pricing = pricing;
  auto a = agent::New(testsupport::FakeOpenAI(srv), std::make_shared<tool::Registry>(), agent::NewSession("sys"),
                      metrics, opts);
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(a->Run(ctx, "one"));
  ASSERT_TRUE(a->Run(ctx, "two"));
  ASSERT_TRUE(a->CompactNow(ctx, ""));
  ASSERT_TRUE(a->Run(ctx, "three"));
  EXPECT_NE(out.str().find("third answer"), std::string::npos) << out.str();

  // The answers that reported usage count; the compaction's own model call sends no usage event,
  // so it shows only as a compaction.
  const RunMetrics& m = metrics->Metrics();
  EXPECT_EQ(m.PromptTokens, 1000 + 200);
  EXPECT_EQ(m.CompletionTokens, 100 + 20);
  EXPECT_EQ(m.CacheHitTokens, 400 + 100);
  EXPECT_EQ(m.CacheMissTokens, 600 + 100);
  EXPECT_EQ(m.Steps, 2);
  EXPECT_EQ(m.Compactions, 1);
  EXPECT_EQ(m.Currency, "USD");
  EXPECT_NEAR(m.Cost, (500 * 0.5 + 700 * 2.0 + 120 * 8.0) / 1e6, 1e-12);

  const auto v = writeAndRead(m);
  EXPECT_EQ(v["prompt_tokens"], 1200);
  EXPECT_EQ(v["steps"], m.Steps);
  EXPECT_EQ(v["compactions"], 1);
  EXPECT_EQ(v["currency"], "USD");
  // Another reader takes the file as it stands.
  const std::string py = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                         "sys.exit(0 if d[\"compactions\"] == 1 and d[\"currency\"] == \"USD\" else 1)' " +
                         path("metrics.json");
  EXPECT_EQ(std::system(py.c_str()), 0);
}

}  // namespace
}  // namespace penlark::cli
