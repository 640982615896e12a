// The event record that everything observable during a turn travels as (streamed text and
// reasoning, tool calls and results, usage, notices, approvals, questions, compaction, retries,
// the end of the turn), and the sinks that receive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace penlark::provider {
struct Usage;
struct Pricing;
}  // namespace penlark::provider

namespace penlark::event {

// What happened. The numbering is part of the contract with the front ends: do not reorder.
enum class Kind : int {
  TurnStarted = 0,
  Reasoning = 1,
  Text = 2,
  Message = 3,
  ToolDispatch = 4,
  ToolResult = 5,
  Usage = 6,
  Notice = 7,
  Phase = 8,
  ApprovalRequest = 9,
  AskRequest = 10,
  TurnDone = 11,
  CompactionStarted = 12,
  CompactionDone = 13,
  ToolProgress = 14,
  McpReady = 15,
  ProviderRetry = 16,  // Text says the retry, its wait and the failure (Err) it follows
};

// The kind's name: "turn_started" … "provider_retry"; empty for a value outside the table.
std::string_view KindName(Kind k);

// The name a front end sends on the wire: the kind's name for kinds 0 to 14, empty for
// mcp_ready, provider_retry and anything else.
std::string_view WireName(Kind k);

// Severity of a notice.
enum class Level : int {
  Info = 0,
  Warn = 1,
};

// A file change attached to a tool call: its unified diff and line counts.
struct FileDiff {
  std::string Diff{};
  int64_t Added = 0;
  int64_t Removed = 0;

  bool operator==(const FileDiff&) const = default;
};

// The tool call an event concerns.
struct Tool {
  std::string ID{};            // the call id
  std::string Name{};          // the tool name
  std::string Args{};          // the arguments as JSON text
  std::string Output{};        // the tool's output, or the progress text of tool_progress
  std::string Err{};           // error text when the tool failed, else empty
  bool ReadOnly = false;       // the tool modifies nothing
  bool Truncated = false;      // the output was shortened before it went to the model
  bool Partial = false;        // the call is still streaming and Args is incomplete
  std::string ParentID{};      // for a sub-agent's call: the id of the parent's task call
  event::FileDiff FileDiff{};  // a file-writing tool's change, shown before it runs

  bool operator==(const Tool&) const = default;
};

// Prompt-cache diagnostics of one model call.
struct CacheDiagnostics {
  std::string PrefixHash{};
  bool PrefixChanged = false;
  std::vector<std::string> PrefixChangeReasons{};
  std::string SystemHash{};
  std::string ToolsHash{};
  int LogRewriteVersion = 0;
  int ToolSchemaTokens = 0;
  int CacheMissTokens = 0;
  int CacheHitTokens = 0;

  bool operator==(const CacheDiagnostics&) const = default;
};

// A tool call waiting for the user's approval; the answer comes back under ID.
struct Approval {
  std::string ID{};
  std::string Tool{};
  std::string Subject{};  // what the call acts on, such as a path or a command
  // The call's own command line or path when Subject is something else (the path a shell line
  // reads); empty otherwise.
  std::string Call{};
  // Why it is asked, when more than the rules ("reads ~/x, outside the project"); empty otherwise.
  std::string Reason{};

  bool operator==(const Approval&) const = default;
};

struct AskOption {
  std::string Label{};
  std::string Description{};

  bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
  std::string ID{};
  std::string Header{};  // a short label
  std::string Prompt{};  // the question
  std::vector<AskOption> Options{};
  bool Multi = false;  // several options may be chosen

  bool operator==(const AskQuestion&) const = default;
};

// A set of questions a tool asks the user.
struct Ask {
  std::string ID{};
  std::vector<AskQuestion> Questions{};

  bool operator==(const Ask&) const = default;
};

// The answer to one question.
struct AskAnswer {
  std::string QuestionID{};
  std::vector<std::string> Selected{};  // the chosen labels or typed text

  bool operator==(const AskAnswer&) const = default;
};

// What a compaction did.
struct Compaction {
  std::string Trigger{};  // what started it
  int Messages = 0;       // number of messages compacted
  std::string Summary{};
  std::string Archive{};  // path of the archive that keeps the compacted messages

  bool operator==(const Compaction&) const = default;
};

// One event. Which fields are set depends on the kind. Events are copied, never shared
// mutably: the references below point at immutable data.
struct Event {
  event::Kind Kind = event::Kind::TurnStarted;
  std::string Text{};       // delta, whole answer, notice, phase label, readiness or retry text
  std::string Reasoning{};  // the whole reasoning text (message)
  event::Tool Tool{};
  std::shared_ptr<const provider::Usage> Usage{};                     // may be absent
  std::shared_ptr<const provider::Pricing> Pricing{};                 // may be absent
  std::shared_ptr<const event::CacheDiagnostics> CacheDiagnostics{};  // may be absent
  int64_t SessionHit = 0;   // prompt-cache hit tokens over the session
  int64_t SessionMiss = 0;  // prompt-cache miss tokens over the session
  event::Level Level = event::Level::Info;
  event::Approval Approval{};
  event::Ask Ask{};
  std::optional<base::Error> Err{};  // what ended a turn (absent on success), or what a retry follows
  event::Compaction Compaction{};
  int64_t RetryAttempt = 0;  // the retry about to be made, 1 for the first
  int64_t RetryMax = 0;      // the largest retry number that will be made
};

// Receives events. Every sink gets every kind and ignores those it does not show. Emit may
// be called from many tasks at once unless the sink is wrapped by Sync.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(const Event& e) = 0;
};

// A sink made of a function. An empty function ignores every event.
class FuncSink : public Sink {
 public:
  using Func = std::function<void(const Event&)>;

  FuncSink() = default;
  explicit FuncSink(Func fn) : fn_(std::move(fn)) {}

  void Emit(const Event& e) override {
    if (fn_) fn_(e);
  }

 private:
  Func fn_;
};

// The sink that does nothing; used wherever a component is given an absent sink.
extern const std::shared_ptr<Sink> Nop;

// Returns a sink that lets one Emit of `inner` run at a time, in the order emitters take its
// lock (there is no queue: an inner sink that blocks stalls every emitter behind it). An
// absent inner sink gives Nop itself, unwrapped.
std::shared_ptr<Sink> Sync(std::shared_ptr<Sink> inner);

}  // namespace penlark::event
