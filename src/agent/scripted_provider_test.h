// A scripted in-memory model for the agent's tests: each Stream call plays the next reply of a
// script on the stream's own reader task through the real unbuffered chunk queue, as the HTTP
// clients do, and records the request it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace penlark::agent::testing {

// One step of a scripted reply: a chunk to send, or an action run on the reader task before the
// next chunk (for instance one that blocks until the turn is cancelled).
struct Step {
  std::optional<provider::Chunk> Chunk{};
  std::function<void(const base::Context&)> Action{};
};

struct Reply {
  std::vector<Step> Steps{};
  std::optional<base::Error> OpenErr{};  // Stream fails at once with this error
};

inline Step Text(std::string t) {
  return {provider::Chunk{.Type = provider::ChunkText, .Text = std::move(t)}, {}};
}
inline Step Reasoning(std::string t, std::string sig = "") {
  return {
      provider::Chunk{.Type = provider::ChunkReasoning, .Text = std::move(t), .Signature = std::move(sig)},
      {}};
}
inline Step CallStart(std::string id, std::string name) {
  return {provider::Chunk{.Type = provider::ChunkToolCallStart, .ToolCall = provider::ToolCall{id, name, ""}},
          {}};
}
inline Step Call(std::string id, std::string name, std::string args) {
  return {provider::Chunk{.Type = provider::ChunkToolCall,
                          .ToolCall = provider::ToolCall{std::move(id), std::move(name), std::move(args)}},
          {}};
}
inline Step UsageStep(provider::Usage u) {
  return {provider::Chunk{.Type = provider::ChunkUsage, .Usage = u}, {}};
}
inline Step Done() { return {provider::Chunk{.Type = provider::ChunkDone}, {}}; }
inline Step ErrorChunk(base::Error e) {
  return {provider::Chunk{.Type = provider::ChunkError, .Err = e}, {}};
}
inline Step Act(std::function<void(const base::Context&)> fn) { return {std::nullopt, std::move(fn)}; }

// A plain final answer.
inline Reply Answer(std::string text) { return Reply{{Text(std::move(text)), Done()}}; }

// A reply that requests the given calls (each announced by a start chunk first).
inline Reply Calls(std::vector<provider::ToolCall> calls) {
  Reply r;
  for (auto& c : calls) r.Steps.push_back(CallStart(c.ID, c.Name));
  for (auto& c : calls) r.Steps.push_back(Call(c.ID, c.Name, c.Arguments));
  r.Steps.push_back(Done());
  return r;
}

class ScriptedProvider : public provider::Provider {
 public:
  explicit ScriptedProvider(std::vector<Reply> script = {}) : script_(script.begin(), script.end()) {}

  void Push(Reply r) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(r));
  }

  std::string Name() const override { return "scripted"; }

  base::Result<provider::ChunkStream> Stream(const base::Context& ctx,
                                             const provider::Request& req) override {
    Reply r;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (script_.empty()) return base::Fail(base::Error("scripted provider: no reply left"));
      r = std::move(script_.front());
      script_.pop_front();
    }
    if (r.OpenErr) return base::Fail(*r.OpenErr);
    running_.fetch_add(1);
    return provider::ChunkStream::Start(
        ctx, [this, steps = std::move(r.Steps)](const base::Context& stream_ctx,
                                                base::Channel<provider::Chunk>& out) {
          for (const auto& s : steps) {
            if (s.Action) s.Action(stream_ctx);
            if (s.Chunk && !out.Send(stream_ctx, *s.Chunk)) break;
          }
          running_.fetch_sub(1);
        });
  }

  std::vector<provider::Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Reader tasks still running (each stream joins its own when dropped).
  int Running() const { return running_.load(); }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<provider::Request> requests_;
  std::atomic<int> running_{0};
};

}  // namespace penlark::agent::testing
