/*
 * Maps each Kind to its name through a table indexed by the enum's value, and defines the shared
 * do-nothing sink and the mutex wrapper that Sync returns. The table order is the Kind numbering,
 * so a new kind needs an enum value and a name at the same index.
 */
#include "event/event.h"

#include <array>

#include "base/nil.h"

namespace penlark::event {
namespace {

constexpr std::array<std::string_view, 17> kNames = {
    "turn_started",
    "reasoning",
    "text",
    "message",
    "tool_dispatch",
    "tool_result",
    "usage",
    "notice",
    "phase",
    "approval_request",
    "ask_request",
    "turn_done",
    "compaction_started",
    "compaction_done",
    "tool_progress",
    "mcp_ready",
    "provider_retry",
};

// Serialises Emit calls of the wrapped sink with one mutex.
class SyncSink final : public Sink {
 public:
  explicit SyncSink(std::shared_ptr<Sink> inner) : inner_(std::move(inner)) {}

  void Emit(const Event& e) override {
    // lock_guard releases the mutex also when the inner sink throws.
    std::lock_guard lock(mu_);
    inner_->Emit(e);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Sink> inner_;
};

}  // namespace

std::string_view KindName(Kind k) {
  const auto i = static_cast<int>(k);
  // Rejects negatives and values past the table, so Kind 17 or -1 gives an empty view.
  if (i < 0 || i >= static_cast<int>(kNames.size())) return {};
  return kNames[i];
}

std::string_view WireName(Kind k) {
  // Kinds above 14 are cut off here; negative values fall through, and KindName empties them.
  if (static_cast<int>(k) > static_cast<int>(Kind::ToolProgress)) return {};
  return KindName(k);
}

const std::shared_ptr<Sink> Nop = std::make_shared<FuncSink>([](const Event&) {});

std::shared_ptr<Sink> Sync(std::shared_ptr<Sink> inner) {
  if (base::IsNil(inner)) return Nop;
  return std::make_shared<SyncSink>(std::move(inner));
}

}  // namespace penlark::event
