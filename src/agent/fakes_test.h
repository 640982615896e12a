// Fakes shared by the agent's turn tests: a recording sink, tools made of functions, a writer
// with a preview, hooks that log what they see, and helpers to read what a turn emitted.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces.h"
#include "base/context.h"
#include "base/format.h"
#include "diff/diff.h"
#include "event/event.h"
#include "tool/tool.h"

namespace penlark::agent::testing {

// Records every event; onEmit (optional) runs on the emitting task after recording.
class Recorder : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::function<void(const event::Event&)> fn;
    {
      std::lock_guard lk(mu_);
      events_.push_back(e);
      fn = on_emit_;
    }
    if (fn) fn(e);
  }
  void OnEmit(std::function<void(const event::Event&)> fn) {
    std::lock_guard lk(mu_);
    on_emit_ = std::move(fn);
  }
  std::vector<event::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<event::Event> OfKind(event::Kind k) const {
    std::vector<event::Event> out;
    for (auto& e : Events())
      if (e.Kind == k) out.push_back(e);
    return out;
  }
  // The kinds in order, text and reasoning deltas folded into one entry per run.
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    for (auto& e : Events()) {
      std::string name(event::KindName(e.Kind));
      if (e.Kind == event::Kind::ToolDispatch && e.Tool.Partial) name += "(partial)";
      if ((e.Kind == event::Kind::Text || e.Kind == event::Kind::Reasoning) && !out.empty() &&
          out.back() == name)
        continue;
      out.push_back(name);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
  std::function<void(const event::Event&)> on_emit_;
};

using ExecFn = std::function<tool::ExecResult(const base::Context&, std::string_view)>;

class FakeTool : public tool::Tool {
 public:
  FakeTool(std::string name, bool read_only, ExecFn fn, std::string desc = "a test tool")
      : name_(std::move(name)), read_only_(read_only), fn_(std::move(fn)), desc_(std::move(desc)) {}
  std::string Description() const override { return desc_; }
  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    return fn_(ctx, args);
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})";
  }

 private:
  std::string name_;
  bool read_only_;
  ExecFn fn_;
  std::string desc_;
};

// A writer whose preview turns "old\n" into "new\n" in the file its path argument names; a path
// of "fail" makes the preview fail.
class FakeWriter : public FakeTool, public tool::Previewer {
 public:
  FakeWriter(std::string name, ExecFn fn) : FakeTool(std::move(name), false, std::move(fn)) {}
  base::Result<diff::Change> Preview(std::string_view args) override {
    if (args.find("\"fail\"") != std::string_view::npos) return base::Fail(base::Error("no such file"));
    return diff::Build("ch1.md", "old\n", "new\n", diff::kKindModify);
  }
};

inline ExecFn Returns(std::string out) {
  return [out](const base::Context&, std::string_view) { return tool::ExecResult{out, std::nullopt}; };
}
inline ExecFn FailsWith(std::string err, std::string out = "") {
  return [err, out](const base::Context&, std::string_view) {
    return tool::ExecResult{out, base::Error(err)};
  };
}

// Logs every hook call ("pre <tool>", "post <tool> <output>", "stop <answer>", "llm
// <reasoning>"); PreToolUse
// blocks BlockTool with BlockReason.
class RecordingHooks : public ToolHooks {
 public:
  std::mutex Mu;
  std::vector<std::string> Log;
  std::string BlockTool, BlockReason;
  bool PostLLM = false;  // what HasPostLLMCall answers

  bool HasPostLLMCall() override { return PostLLM; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int) override {
    std::lock_guard lk(Mu);
    Log.push_back(base::Sprintf("llm %s", r));
    return std::string(r);
  }
  void PostToolUse(const base::Context&, std::string_view tool, std::string_view,
                   std::string_view out) override {
    std::lock_guard lk(Mu);
    Log.push_back(base::Sprintf("post %s %s", tool, out));
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  HookDecision PreToolUse(const base::Context&, std::string_view tool, std::string_view) override {
    std::lock_guard lk(Mu);
    Log.push_back(base::Sprintf("pre %s", tool));
    if (tool == BlockTool) return {true, BlockReason};
    return {};
  }
  void SubagentStop(const base::Context&, std::string_view answer) override {
    std::lock_guard lk(Mu);
    Log.push_back(base::Sprintf("stop %s", answer));
  }
};

// Waits (bounded) until pred holds; polls briefly instead of sleeping a fixed time.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace penlark::agent::testing
