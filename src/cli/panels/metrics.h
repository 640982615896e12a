// The one-shot runner's run metrics: a sink that counts token use, model calls, cost and
// compactions while forwarding every event, and the JSON file written after the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "event/event.h"

namespace penlark::cli {

struct RunMetrics {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t Steps = 0;     // usage events that carried usage
  double Cost = 0;       // the total in Currency
  std::string Currency;  // the last priced event's currency, as the pricing gives it
  int64_t Compactions = 0;
  // One total per currency text, in the order first seen. Amounts of different currencies are
  // never added together; Cost is the entry of Currency.
  std::vector<std::pair<std::string, double>> CostByCurrency;
};

// Counts what passes through, then forwards it to inner. Not locked: the assembly's serialising
// sink calls it one event at a time.
class MetricsSink : public event::Sink {
 public:
  explicit MetricsSink(std::shared_ptr<event::Sink> inner) : inner_(std::move(inner)) {}
  void Emit(const event::Event& e) override;
  const RunMetrics& Metrics() const { return m_; }

 private:
  std::shared_ptr<event::Sink> inner_;
  RunMetrics m_;
};

// The totals as indented JSON with the eight keys in order (no trailing line break).
std::string MetricsJSON(const RunMetrics& m);
// Writes MetricsJSON to path (created or truncated, mode 0644 for a new file). When the run was
// priced in more than one currency, one warn record lists each currency's total.
base::Status WriteMetrics(const std::string& path, const RunMetrics& m);

}  // namespace penlark::cli
