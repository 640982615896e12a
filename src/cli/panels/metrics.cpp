#include "cli/panels/metrics.h"

#include <algorithm>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "provider/pricing.h"
#include "provider/provider.h"

namespace penlark::cli {

void MetricsSink::Emit(const event::Event& e) {
  if (e.Kind == event::Kind::Usage && e.Usage) {
    const provider::Usage& u = *e.Usage;
    m_.PromptTokens += u.PromptTokens;
    m_.CompletionTokens += u.CompletionTokens;
    m_.CacheHitTokens += u.CacheHitTokens;
    m_.CacheMissTokens += u.CacheMissTokens;
    ++m_.Steps;
    if (e.Pricing) {
      const provider::Pricing& p = *e.Pricing;
      const double cost = p.Cost(u);
      auto it = std::find_if(m_.CostByCurrency.begin(), m_.CostByCurrency.end(),
                             [&](const auto& entry) { return entry.first == p.Currency; });
      if (it == m_.CostByCurrency.end()) it = m_.CostByCurrency.insert(it, {p.Currency, 0.0});
      it->second += cost;
      m_.Currency = p.Currency;
      m_.Cost = it->second;
    }
  }
  if (e.Kind == event::Kind::CompactionStarted) ++m_.Compactions;
  if (inner_) inner_->Emit(e);
}

std::string MetricsJSON(const RunMetrics& m) {
  base::json::Value v = base::json::Value::object();
  v["prompt_tokens"] = m.PromptTokens;
  v["completion_tokens"] = m.CompletionTokens;
  v["cache_hit_tokens"] = m.CacheHitTokens;
  v["cache_miss_tokens"] = m.CacheMissTokens;
  v["steps"] = m.Steps;
  v["cost"] = m.Cost;
  v["currency"] = m.Currency;
  v["compactions"] = m.Compactions;
  return base::json::MarshalIndent(v);
}

base::Status WriteMetrics(const std::string& path, const RunMetrics& m) {
  if (m.CostByCurrency.size() > 1) {
    std::string totals;
    for (const auto& [currency, total] : m.CostByCurrency) {
      if (!totals.empty()) totals += ", ";
      totals += base::Sprintf("%q %v", currency, total);
    }
    base::log::Warn("run metrics: costs in several currencies", {{"totals", totals}, {"path", path}});
  }
  return base::fs::WriteFile(path, MetricsJSON(m), 0644);
}

}  // namespace penlark::cli
