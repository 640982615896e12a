#include "acp/acp.h"

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/session.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"

namespace penlark::acp {

using base::Fail;
using base::Result;
using base::Status;
namespace json = base::json;

namespace {

constexpr size_t kClipBytes = 8000;

// ---- decoding of params ----------------------------------------------------------------------

struct DecodeError {
  std::string Message;
};

const json::Value* member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string stringMember(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw DecodeError{base::Sprintf("%q must be a string", key)};
  return v->get<std::string>();
}

// Params as an object; absent params are an empty object when allowed.
json::Value object(std::string_view params, bool allow_absent) {
  if (params.empty() || params == "null") {
    if (allow_absent) return json::Value::object();
    throw DecodeError{"missing params"};
  }
  auto v = json::Parse(params);
  if (!v) throw DecodeError{v.error().Message()};
  if (!v->is_object()) throw DecodeError{"params must be an object"};
  return std::move(*v);
}

std::vector<plugin::Spec> mcpServers(const json::Value& params) {
  std::vector<plugin::Spec> out;
  const json::Value* list = member(params, "mcpServers");
  if (list == nullptr) return out;
  if (!list->is_array()) throw DecodeError{"\"mcpServers\" must be an array"};
  for (const auto& s : *list) {
    if (!s.is_object()) throw DecodeError{"an MCP server must be an object"};
    plugin::Spec spec;
    spec.Name = stringMember(s, "name");
    spec.Command = stringMember(s, "command");
    // Every server an editor names is started as a stdio server.
    spec.Type = "stdio";
    if (const json::Value* args = member(s, "args")) {
      if (!args->is_array()) throw DecodeError{"\"args\" must be an array of strings"};
      for (const auto& a : *args) {
        if (!a.is_string()) throw DecodeError{"\"args\" must be an array of strings"};
        spec.Args.push_back(a.get<std::string>());
      }
    }
    if (const json::Value* env = member(s, "env")) {
      if (!env->is_object()) throw DecodeError{"\"env\" must be an object of strings"};
      for (const auto& [k, v] : env->items()) {
        if (!v.is_string()) throw DecodeError{"\"env\" must be an object of strings"};
        spec.Env[k] = v.get<std::string>();
      }
    }
    out.push_back(std::move(spec));
  }
  return out;
}

Result<std::string> newSessionID() {
  unsigned char b[16];
  if (auto st = base::RandomBytes(b); !st) {
    return Fail(base::Error::Wrap("random source", st.error()));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

json::Value textBlock(std::string_view text) {
  json::Value b = json::Value::object();
  b["type"] = "text";
  b["text"] = std::string(text);
  return b;
}

// ---- sessions ----------------------------------------------------------------------------------

// The prompts of one session id, served one at a time in the order their requests were read:
// each takes a ticket on the connection's reading task and gives it back once its response has
// been written, so the next prompt's first update never comes before it.
struct PromptQueue {
  std::mutex Mu;
  std::condition_variable Cv;
  uint64_t Next = 0;        // the next ticket to hand out
  uint64_t Serving = 0;     // the ticket whose prompt may run
  std::set<uint64_t> Done;  // tickets given back ahead of their turn (a prompt that failed or gave up)

  // Waits until the ticket is served; false when ctx ends first.
  bool wait(uint64_t ticket, const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(Mu);
      Cv.notify_all();
    });
    std::unique_lock lk(Mu);
    Cv.wait(lk, [&] { return Serving == ticket || ctx.Done(); });
    return Serving == ticket && !ctx.Done();
  }
};

// A prompt's place in its session's queue, carried by its handler's context.
struct Ticket {
  std::shared_ptr<PromptQueue> Queue;
  uint64_t Number = 0;
};
const base::ContextKey<Ticket> kTicketKey;

// One editor session.
struct Session {
  std::string ID;
  std::shared_ptr<control::Controller> Ctrl;
  std::string Transcript;
  std::shared_ptr<UpdateSink> Sink;

  std::mutex Mu;
  base::CancelFunc Cancel;      // of the running prompt
  uint64_t RunningArrival = 0;  // when the running prompt's request was read

  void start(base::CancelFunc cancel, uint64_t arrival) {
    std::lock_guard lk(Mu);
    Cancel = std::move(cancel);
    RunningArrival = arrival;
  }

  void finish() {
    std::lock_guard lk(Mu);
    Cancel = base::CancelFunc();
    RunningArrival = 0;
  }

  // Cancels the running prompt when its request came before `before` (0: whatever runs).
  void abort(uint64_t before) {
    base::CancelFunc c;
    {
      std::lock_guard lk(Mu);
      if (before != 0 && RunningArrival >= before) return;
      c = Cancel;
    }
    if (c) c();
  }
};

class Service {
 public:
  Service(Conn& conn, Factory& factory, AgentInfo info) : conn_(conn), factory_(factory), info_(std::move(info)) {}

  void Register() {
    conn_.Handle("initialize", [this](const base::Context&, std::string_view) { return initialize(); });
    conn_.Handle("session/new", [this](const base::Context& ctx, std::string_view p) { return sessionNew(ctx, p); });
    conn_.Handle("session/load",
                 [this](const base::Context& ctx, std::string_view p) { return sessionLoad(ctx, p); });
    conn_.Handle("session/prompt",
                 [this](const base::Context& ctx, std::string_view p) { return sessionPrompt(ctx, p); });
    conn_.OnRead("session/prompt",
                 [this](const base::Context& ctx, std::string_view p) { return queuePrompt(ctx, p); });
    conn_.HandleNotify("session/cancel",
                       [this](const base::Context& ctx, std::string_view p) { sessionCancel(ctx, p); });
  }

  // Takes every session, cancels its prompt and closes its Controller; the sessions are
  // returned so their approval tasks can be joined once the connection is shut down.
  std::vector<std::shared_ptr<Session>> CloseAll() {
    std::map<std::string, std::shared_ptr<Session>> taken;
    {
      std::lock_guard lk(mu_);
      taken.swap(sessions_);
    }
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [id, s] : taken) {
      s->abort(0);
      s->Ctrl->Close();
      out.push_back(s);
    }
    return out;
  }

 private:
  Result<json::Value> initialize() {
    json::Value agent_info = json::Value::object();
    agent_info["name"] = info_.Name;
    if (!info_.Version.empty()) agent_info["version"] = info_.Version;
    json::Value r = json::Value::object();
    r["protocolVersion"] = 1;
    r["agentCapabilities"] = {
        {"loadSession", true},
        {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", true}}},
        {"mcpCapabilities", {{"http", false}, {"sse", false}}}};
    r["agentInfo"] = agent_info;
    r["authMethods"] = json::Value::array();
    return r;
  }

  // On the reading task: the prompt takes its place in its session's queue (by the id it names,
  // whether or not that session is open yet) and gives it back once its response is written.
  Admission queuePrompt(const base::Context& ctx, std::string_view p) {
    std::string id;
    std::vector<json::RawField> members;
    if (json::ValidObject(p, members)) {
      if (auto raw = json::FieldValue(members, "sessionId")) {
        if (auto v = json::Parse(*raw); v && v->is_string()) id = v->get<std::string>();
      }
    }
    Ticket t;
    {
      std::lock_guard lk(mu_);
      auto& q = queues_[id];
      if (!q) q = std::make_shared<PromptQueue>();
      t.Queue = q;
      std::lock_guard qlk(q->Mu);
      t.Number = q->Next++;
    }
    return Admission{ctx.WithValue(kTicketKey, t), [this, id, t] { release(id, t); }};
  }

  void release(const std::string& id, const Ticket& t) {
    std::lock_guard lk(mu_);
    PromptQueue& q = *t.Queue;
    std::lock_guard qlk(q.Mu);
    q.Done.insert(t.Number);
    while (q.Done.erase(q.Serving) > 0) ++q.Serving;
    q.Cv.notify_all();
    // A queue nobody holds a ticket of is dropped: ids an editor never opened leave nothing.
    if (q.Serving == q.Next) {
      if (auto it = queues_.find(id); it != queues_.end() && it->second == t.Queue) queues_.erase(it);
    }
  }

  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Builds the Controller of a session with its sink and binds the sink's approver.
  Result<std::shared_ptr<Session>> build(const base::Context& ctx, const std::string& id, const std::string& cwd,
                                         std::vector<plugin::Spec> servers) {
    auto s = std::make_shared<Session>();
    s->ID = id;
    s->Sink = std::make_shared<UpdateSink>(conn_, id);
    SessionParams params{.Cwd = cwd, .MCPServers = std::move(servers), .Sink = s->Sink};
    PL_ASSIGN_OR_RETURN(s->Ctrl, factory_.NewSession(ctx, params));
    s->Ctrl->EnableInteractiveApproval();
    std::weak_ptr<control::Controller> weak = s->Ctrl;
    s->Sink->SetApprover([weak](const std::string& aid, bool allow, bool session, bool persist) {
      if (auto c = weak.lock()) c->Approve(aid, allow, session, persist);
    });
    return s;
  }

  Result<json::Value> sessionNew(const base::Context& ctx, std::string_view p) {
    json::Value params;
    std::vector<plugin::Spec> servers;
    std::string cwd;
    try {
      params = object(p, true);
      cwd = stringMember(params, "cwd");
      servers = mcpServers(params);
    } catch (const DecodeError& e) {
      return Fail(MakeRPCError(-32602, "session/new: " + e.Message));
    }
    auto id = newSessionID();
    if (!id) return Fail(MakeRPCError(-32603, "session/new: " + id.error().Message()));
    auto s = build(ctx, *id, cwd, std::move(servers));
    if (!s) return Fail(MakeRPCError(-32603, "session/new: " + s.error().Message()));
    auto& sess = *s;
    if (!sess->Ctrl->SessionDir().empty()) {
      sess->Transcript = base::path::Join(sess->Ctrl->SessionDir(), *id + ".jsonl");
      sess->Ctrl->SetSessionPath(sess->Transcript);
    }
    {
      std::lock_guard lk(mu_);
      sessions_[*id] = sess;
    }
    json::Value r = json::Value::object();
    r["sessionId"] = *id;
    return r;
  }

  Result<json::Value> sessionLoad(const base::Context& ctx, std::string_view p) {
    json::Value params;
    std::string id;
    std::string cwd;
    std::vector<plugin::Spec> servers;
    try {
      params = object(p, false);
      id = stringMember(params, "sessionId");
      cwd = stringMember(params, "cwd");
      servers = mcpServers(params);
    } catch (const DecodeError& e) {
      return Fail(MakeRPCError(-32602, "session/load: " + e.Message));
    }
    if (id.empty()) return Fail(MakeRPCError(-32602, "session/load: missing sessionId"));
    if (auto open = find(id)) {
      UpdateSink replay(conn_, id);
      replay.Replay(open->Ctrl->History());
      return json::Value::object();
    }
    // The id becomes a file name in the session directory: nothing else may reach the disk.
    if (!ValidSessionID(id)) return Fail(MakeRPCError(-32602, "session/load: unknown session " + id));
    auto s = build(ctx, id, cwd, std::move(servers));
    if (!s) return Fail(MakeRPCError(-32603, "session/load: " + s.error().Message()));
    auto& sess = *s;
    if (sess->Ctrl->SessionDir().empty()) {
      sess->Ctrl->Close();
      return Fail(MakeRPCError(-32603, "session/load: persistence is disabled"));
    }
    const std::string path = base::path::Join(sess->Ctrl->SessionDir(), id + ".jsonl");
    auto loaded = agent::LoadSession(path);
    if (!loaded) {
      sess->Ctrl->Close();
      return Fail(MakeRPCError(-32602, "session/load: unknown session " + id));
    }
    sess->Ctrl->Resume(loaded->Conversation, path);
    sess->Transcript = path;
    {
      std::lock_guard lk(mu_);
      sessions_[id] = sess;
    }
    sess->Sink->Replay(sess->Ctrl->History());
    // After the history it concerns: the lines of the file that could not be read.
    if (std::string skipped = control::SkippedLinesNotice(path, *loaded); !skipped.empty()) {
      sess->Sink->Emit(
          event::Event{.Kind = event::Kind::Notice, .Text = std::move(skipped), .Level = event::Level::Warn});
    }
    return json::Value::object();
  }

  Result<json::Value> sessionPrompt(const base::Context& ctx, std::string_view p) {
    json::Value params;
    std::string id;
    json::Value blocks = json::Value::array();
    try {
      params = object(p, false);
      id = stringMember(params, "sessionId");
      if (const json::Value* b = member(params, "prompt")) {
        if (!b->is_array()) throw DecodeError{"\"prompt\" must be an array"};
        blocks = *b;
      }
    } catch (const DecodeError& e) {
      return Fail(MakeRPCError(-32602, "session/prompt: " + e.Message));
    }
    auto s = find(id);
    if (!s) return Fail(MakeRPCError(-32602, "session/prompt: unknown session " + id));
    const std::string text = FlattenPrompt(blocks);
    if (text.empty()) return Fail(MakeRPCError(-32602, "session/prompt: empty prompt"));

    auto [pctx, pcancel] = ctx.WithCancel();
    json::Value r = json::Value::object();
    // The ticket was taken as the request was read; the connection gives it back once this
    // response has been written.
    if (const Ticket* t = ctx.Value(kTicketKey); t != nullptr && !t->Queue->wait(t->Number, pctx)) {
      pcancel();
      r["stopReason"] = "cancelled";
      if (!s->Transcript.empty()) r["transcriptPath"] = s->Transcript;
      return r;
    }
    s->start(pcancel, ArrivalOf(ctx));
    const Status st = s->Ctrl->Run(pctx, text);
    const bool cancelled = pctx.Done();
    s->finish();
    pcancel();
    [[maybe_unused]] auto saved = s->Ctrl->Snapshot();
    if (st) {
      r["stopReason"] = "end_turn";
    } else if (cancelled) {
      r["stopReason"] = "cancelled";
    } else {
      // The turn's error reaches the editor as text; the prompt itself still answers.
      const auto explained = control::ExplainError(st.error());
      s->Sink->MessageChunk("\n\n[error] " + explained->Message());
      r["stopReason"] = "error";
    }
    if (!s->Transcript.empty()) r["transcriptPath"] = s->Transcript;
    return r;
  }

  void sessionCancel(const base::Context& ctx, std::string_view p) {
    std::string id;
    try {
      id = stringMember(object(p, false), "sessionId");
    } catch (const DecodeError&) {
      return;
    }
    if (auto s = find(id)) s->abort(ArrivalOf(ctx));
  }

  Conn& conn_;
  Factory& factory_;
  AgentInfo info_;
  std::mutex mu_;  // guards sessions_ and queues_ (taken before a queue's own lock)
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<PromptQueue>> queues_;
};

}  // namespace

// ---- exported helpers ----------------------------------------------------------------------------

std::string FlattenPrompt(const json::Value& blocks) {
  std::string out;
  if (!blocks.is_array()) return out;
  auto add = [&](const json::Value& obj, const char* key) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    const auto& t = it->get_ref<const std::string&>();
    if (t.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += t;
  };
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    const std::string type = b.value("type", json::Value("")).is_string() ? b.value("type", std::string()) : "";
    if (type == "text") {
      add(b, "text");
    } else if (type == "resource") {
      if (auto r = b.find("resource"); r != b.end()) add(*r, "text");
    }
  }
  return std::string(base::strings::TrimSpace(out));
}

std::string_view ToolKindFor(std::string_view tool) {
  static const std::map<std::string_view, std::string_view> kExact = {
      {"read_file", "read"}, {"ls", "read"},        {"glob", "read"},       {"grep", "search"},
      {"edit_file", "edit"}, {"multiedit", "edit"}, {"write_file", "edit"}, {"bash", "execute"}};
  if (auto it = kExact.find(tool); it != kExact.end()) return it->second;
  const std::string lower = base::strings::ToLower(tool);
  struct Rule {
    std::vector<std::string_view> Words;
    std::string_view Kind;
  };
  static const std::vector<Rule> kRules = {{{"search", "grep", "find"}, "search"},
                                           {{"edit", "write", "replace"}, "edit"},
                                           {{"read", "cat", "view"}, "read"},
                                           {{"bash", "exec", "shell", "run"}, "execute"}};
  for (const auto& r : kRules) {
    for (auto w : r.Words) {
      if (lower.find(w) != std::string::npos) return r.Kind;
    }
  }
  return "other";
}

std::string Clip(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  size_t cut = kClipBytes;
  // Back off to the start of the character the cut would split (at most three bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kClipBytes;  // not UTF-8 here
  std::string out(text.substr(0, cut));
  out += "\n…(";
  out += std::to_string(text.size() - cut);
  out += " more chars truncated)";
  return out;
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// ---- the update sink -------------------------------------------------------------------------------

UpdateSink::UpdateSink(Notifier& conn, std::string session_id) : conn_(conn), session_id_(std::move(session_id)) {}

UpdateSink::~UpdateSink() { JoinApprovals(); }

void UpdateSink::SetApprover(ApproveFunc fn) {
  std::lock_guard lk(mu_);
  approve_ = std::move(fn);
}

void UpdateSink::JoinApprovals() { tasks_.Wait(); }

void UpdateSink::update(const json::Value& upd) {
  json::Value params = json::Value::object();
  params["sessionId"] = session_id_;
  params["update"] = upd;
  json::MarshalOptions o;
  o.EscapeHtml = false;
  [[maybe_unused]] auto st = conn_.NotifyRaw("session/update", json::Marshal(params, o));
}

void UpdateSink::chunk(std::string_view kind, std::string_view text) {
  json::Value u = json::Value::object();
  u["sessionUpdate"] = std::string(kind);
  u["content"] = textBlock(text);
  update(u);
}

void UpdateSink::MessageChunk(std::string_view text) { chunk("agent_message_chunk", text); }

void UpdateSink::toolCall(const std::string& id, const std::string& name, std::string_view status,
                          const std::string& args) {
  json::Value u = json::Value::object();
  u["sessionUpdate"] = "tool_call";
  u["toolCallId"] = id;
  if (!name.empty()) u["title"] = name;
  u["kind"] = std::string(ToolKindFor(name));
  u["status"] = std::string(status);
  // The model's argument text never reaches the line as it came: white space between its tokens
  // (line feeds included) would split the message. It goes as its parsed value, encoded again;
  // text that is no JSON is left out, since an editor reads rawInput as the call's arguments.
  if (!args.empty()) {
    if (auto parsed = json::Parse(args)) u["rawInput"] = std::move(*parsed);
  }
  update(u);
}

void UpdateSink::toolResult(const std::string& id, std::string_view status, std::string_view text) {
  json::Value item = json::Value::object();
  item["type"] = "content";
  item["content"] = textBlock(Clip(text));
  json::Value u = json::Value::object();
  u["sessionUpdate"] = "tool_call_update";
  u["toolCallId"] = id;
  u["status"] = std::string(status);
  u["content"] = json::Value::array({item});
  update(u);
}

void UpdateSink::Emit(const event::Event& e) {
  using event::Kind;
  switch (e.Kind) {
    case Kind::Reasoning:
      if (!e.Text.empty()) chunk("agent_thought_chunk", e.Text);
      break;
    case Kind::Text:
      if (!e.Text.empty()) chunk("agent_message_chunk", e.Text);
      break;
    case Kind::ToolDispatch:
      if (!e.Tool.Partial) toolCall(e.Tool.ID, e.Tool.Name, "pending", e.Tool.Args);
      break;
    case Kind::ToolResult:
      if (!e.Tool.Err.empty()) {
        toolResult(e.Tool.ID, "failed", e.Tool.Err);
      } else {
        toolResult(e.Tool.ID, "completed", e.Tool.Output);
      }
      break;
    case Kind::Notice:
    case Kind::ProviderRetry:  // its text says the wait and the failure
      if ((e.Level == event::Level::Warn || e.Kind == Kind::ProviderRetry) && !e.Text.empty()) {
        chunk("agent_message_chunk", "\n\n[warning] " + e.Text);
      }
      break;
    case Kind::ApprovalRequest: {
      {
        std::lock_guard lk(mu_);
        if (!approve_) break;
      }
      tasks_.Go([this, a = e.Approval] { requestPermission(a); });
      break;
    }
    case Kind::CompactionDone:
      if (!e.Compaction.Summary.empty()) {
        chunk("agent_message_chunk",
              base::Sprintf("\n\n[compacted %d earlier messages to save context]", e.Compaction.Messages));
      }
      break;
    default:
      break;
  }
}

void UpdateSink::requestPermission(const event::Approval& a) {
  ApproveFunc approve;
  {
    std::lock_guard lk(mu_);
    approve = approve_;
  }
  if (!approve) return;
  json::Value tool_call = json::Value::object();
  tool_call["toolCallId"] = "gate-" + a.ID;
  // The call as made (a shell line rather than the path it reads), then why it is asked.
  const std::string& shown = a.Call.empty() ? a.Subject : a.Call;
  std::string title = shown.empty() ? a.Tool : a.Tool + " " + shown;
  if (!a.Reason.empty()) title += " \u2014 " + a.Reason;
  tool_call["title"] = title;
  tool_call["kind"] = std::string(ToolKindFor(a.Tool));
  tool_call["status"] = "pending";
  // The protocol knows four option kinds; saving the rule is "allow_always" to the editor,
  // told apart from the session-only grant by its option id. An editor refuses a request that
  // carries any other kind, and every call would then be denied.
  json::Value options = json::Value::array();
  for (const auto& [id, name, kind] : std::vector<std::array<std::string, 3>>{
           {"allow_once", "Allow", "allow_once"},
           {"allow_always", "Allow for this session", "allow_always"},
           {"allow_persistent", "Always allow (save to config)", "allow_always"},
           {"reject_once", "Reject", "reject_once"}}) {
    options.push_back({{"optionId", id}, {"name", name}, {"kind", kind}});
  }
  json::Value params = json::Value::object();
  params["sessionId"] = session_id_;
  params["toolCall"] = tool_call;
  params["options"] = options;
  // The request waits until the editor answers or the connection shuts down.
  auto answer = conn_.Request(base::Context::Background(), "session/request_permission", params);
  bool allow = false;
  bool session = false;
  bool persist = false;
  if (answer) {
    auto v = json::Parse(*answer);
    if (v && v->is_object()) {
      auto out = v->find("outcome");
      if (out != v->end() && out->is_object() && out->value("outcome", json::Value()).is_string() &&
          (*out)["outcome"] == "selected") {
        const json::Value opt = out->value("optionId", json::Value());
        if (opt == "allow_once") {
          allow = true;
        } else if (opt == "allow_always") {
          allow = session = true;
        } else if (opt == "allow_persistent") {
          allow = session = persist = true;
        }
      }
    }
  }
  approve(a.ID, allow, session, persist);
}

void UpdateSink::Replay(const std::vector<provider::Message>& history) {
  for (const auto& m : history) {
    if (m.Role == provider::kRoleUser) {
      if (!m.Content.empty()) chunk("user_message_chunk", m.Content);
    } else if (m.Role == provider::kRoleAssistant) {
      if (!m.ReasoningContent.empty()) chunk("agent_thought_chunk", m.ReasoningContent);
      if (!m.Content.empty()) chunk("agent_message_chunk", m.Content);
      for (const auto& c : m.ToolCalls) toolCall(c.ID, c.Name, "completed", c.Arguments);
    } else if (m.Role == provider::kRoleTool) {
      toolResult(m.ToolCallID, "completed", m.Content);
    }
  }
}

// ---- serving ---------------------------------------------------------------------------------------

Status Serve(const base::Context& ctx, int in_fd, int out_fd, Factory& factory, const AgentInfo& info) {
  Conn conn(in_fd, out_fd);
  Service svc(conn, factory, info);
  svc.Register();
  Status st = conn.Serve(ctx);
  // The connection has drained its handlers and shut down: every approval request has ended.
  auto sessions = svc.CloseAll();
  for (auto& s : sessions) s->Sink->JoinApprovals();
  return st;
}

}  // namespace penlark::acp
