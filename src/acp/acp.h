// The editor server: the Agent Client Protocol's agent side over a Conn. Each editor session is
// a control::Controller that a Factory builds; prompts run as turns whose events reach the
// editor as "session/update" notifications, and approvals as "session/request_permission"
// requests whose answers go back to the Controller.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "control/control.h"
#include "event/event.h"
#include "plugin/plugin.h"
#include "provider/provider.h"

namespace penlark::acp {

struct AgentInfo {
  std::string Name;
  std::string Version;
};

// What a new editor session is built from.
struct SessionParams {
  std::string Cwd{};                         // the session's directory; may be empty
  std::vector<plugin::Spec> MCPServers{};    // the servers the editor named, all stdio
  std::shared_ptr<event::Sink> Sink{};       // where the Controller must emit its events
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                        const SessionParams& params) = 0;
};

// Serves the protocol over in_fd and out_fd until the input ends (no error), reading fails or
// ctx ends (that error). Every session's Controller is closed before it returns.
base::Status Serve(const base::Context& ctx, int in_fd, int out_fd, Factory& factory, const AgentInfo& info);

// ---- the parts below are the service's own, open for its tests and benchmarks --------------------

// The text of a prompt's blocks: the "text" of text blocks and the resource text of resource
// blocks, in order, empty ones skipped, joined by blank lines and trimmed.
std::string FlattenPrompt(const base::json::Value& blocks);

// A tool name's kind on the wire: "read", "search", "edit", "execute" or "other".
std::string_view ToolKindFor(std::string_view tool);

// A text as it goes into a tool result: whole up to 8000 bytes, else cut at the last character
// boundary at or below 8000 bytes and followed by "\n…(<bytes cut off> more chars truncated)".
std::string Clip(std::string_view text);

// A session id given to session/load names a file in the session directory: only a plain file
// name is accepted (not empty, no "/" or "\", not "." or "..", no control character, at most
// 255 bytes).
bool ValidSessionID(std::string_view id);

// The event sink of one editor session: turns events into "session/update" notifications and
// approval requests into "session/request_permission" requests. Safe for concurrent Emit.
class UpdateSink : public event::Sink {
 public:
  using ApproveFunc = std::function<void(const std::string& id, bool allow, bool session, bool persist)>;

  UpdateSink(Notifier& conn, std::string session_id);
  // Joins the approval tasks.
  ~UpdateSink() override;

  void Emit(const event::Event& e) override;
  // Binds the answer of approvals; without it approval requests are not sent.
  void SetApprover(ApproveFunc fn);
  // Sends the stored history as updates.
  void Replay(const std::vector<provider::Message>& history);
  // One "agent_message_chunk" with the text.
  void MessageChunk(std::string_view text);
  // Waits for every approval request sent so far. Their requests end when the editor answers
  // or the connection shuts down, so call this after the connection has shut down.
  void JoinApprovals();
  // The approval tasks held: those still waiting for the editor, and those that ended since the
  // last request was sent (each new request joins them).
  size_t ApprovalTasks() const { return tasks_.Held(); }

 private:
  void update(const base::json::Value& update);
  void chunk(std::string_view kind, std::string_view text);
  void toolCall(const std::string& id, const std::string& name, std::string_view status, const std::string& args);
  void toolResult(const std::string& id, std::string_view status, std::string_view text);
  void requestPermission(const event::Approval& a);

  Notifier& conn_;
  const std::string session_id_;
  std::mutex mu_;  // guards approve_
  ApproveFunc approve_;
  TaskGroup tasks_;
};

}  // namespace penlark::acp
