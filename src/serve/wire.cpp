/*
 * Turns internal events into the compact JSON objects the browser page reads, and frames
 * serialized payloads for the event stream. toWire writes "kind", text and reasoning, then
 * switches on the kind to add one nested object, built by a helper (tool, usage, ask, compaction)
 * or inline (approval). putString keeps empty strings out, so optional members are absent rather
 * than "". A provider retry that carries text leaves this path early and goes out as a warning
 * notice. EventFrame then turns one payload into "data: " lines followed by a blank line.
 */
#include "serve/wire.h"

#include "base/strings.h"
#include "provider/pricing.h"
#include "provider/provider.h"

namespace penlark::serve {
namespace {

using base::json::Value;

// The key is written only for a non-empty string, so the page sees absence, never "", for an unset
// value.
void putString(Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

// Name and readOnly are always written, even when empty or false; truncated and partial appear
// only when true. The tool's FileDiff is never put on the wire.
Value wireTool(const event::Tool& t) {
  Value v = Value::object();
  putString(v, "id", t.ID);
  v["name"] = t.Name;
  putString(v, "args", t.Args);
  putString(v, "output", t.Output);
  putString(v, "err", t.Err);
  v["readOnly"] = t.ReadOnly;
  if (t.Truncated) v["truncated"] = true;
  if (t.Partial) v["partial"] = true;
  putString(v, "parentId", t.ParentID);
  return v;
}

// Requires e.Usage to be non-null; toWire checks it before calling. The five token counts are
// written even when zero, and reasoningTokens only when non-zero.
Value wireUsage(const event::Event& e) {
  const provider::Usage& u = *e.Usage;
  Value v = Value::object();
  v["promptTokens"] = u.PromptTokens;
  v["completionTokens"] = u.CompletionTokens;
  v["totalTokens"] = u.TotalTokens;
  v["cacheHitTokens"] = u.CacheHitTokens;
  v["cacheMissTokens"] = u.CacheMissTokens;
  if (u.ReasoningTokens != 0) v["reasoningTokens"] = u.ReasoningTokens;
  if (e.CacheDiagnostics) {
    const event::CacheDiagnostics& d = *e.CacheDiagnostics;
    Value c = Value::object();
    c["prefixHash"] = d.PrefixHash;
    c["prefixChanged"] = d.PrefixChanged;
    if (!d.PrefixChangeReasons.empty()) c["prefixChangeReasons"] = d.PrefixChangeReasons;
    c["systemHash"] = d.SystemHash;
    c["toolsHash"] = d.ToolsHash;
    c["logRewriteVersion"] = d.LogRewriteVersion;
    c["toolSchemaTokens"] = d.ToolSchemaTokens;
    c["cacheMissTokens"] = d.CacheMissTokens;
    c["cacheHitTokens"] = d.CacheHitTokens;
    v["cacheDiagnostics"] = std::move(c);
  }
  // The session totals come from the event, not from the Usage, and are written whether or not
  // they are zero.
  v["sessionCacheHitTokens"] = e.SessionHit;
  v["sessionCacheMissTokens"] = e.SessionMiss;
  if (e.Pricing) {
    // A zero cost leaves out both cost and costUsd, but a non-empty currency symbol is still
    // written.
    const double cost = e.Pricing->Cost(u);
    const std::string currency = e.Pricing->Symbol();
    if (cost != 0) v["cost"] = cost;
    putString(v, "currency", currency);
    // The amount is in the pricing's own currency; it is a dollar amount only when that
    // currency is dollars.
    if (cost != 0 && IsUSD(e.Pricing->Currency)) v["costUsd"] = cost;
  }
  return v;
}

Value wireAsk(const event::Ask& a) {
  Value v = Value::object();
  v["id"] = a.ID;
  Value qs = Value::array();
  for (const auto& q : a.Questions) {
    Value qv = Value::object();
    qv["id"] = q.ID;
    putString(qv, "header", q.Header);
    qv["prompt"] = q.Prompt;
    Value opts = Value::array();
    for (const auto& o : q.Options) {
      Value ov = Value::object();
      ov["label"] = o.Label;
      putString(ov, "description", o.Description);
      opts.push_back(std::move(ov));
    }
    qv["options"] = std::move(opts);
    if (q.Multi) qv["multi"] = true;
    qs.push_back(std::move(qv));
  }
  v["questions"] = std::move(qs);
  return v;
}

Value wireCompaction(const event::Compaction& c) {
  Value v = Value::object();
  putString(v, "trigger", c.Trigger);
  if (c.Messages != 0) v["messages"] = c.Messages;
  putString(v, "summary", c.Summary);
  putString(v, "archive", c.Archive);
  return v;
}

}  // namespace

// Trimming and lowercasing make " Usd ", "USD" and "$" match, while "dollar" and "" do not.
bool IsUSD(const std::string& currency) {
  const std::string c = base::strings::ToLower(base::strings::TrimSpace(currency));
  return c == "usd" || c == "$";
}

// Every kind except these three may be dropped.
bool Droppable(event::Kind kind) {
  return kind != event::Kind::ApprovalRequest && kind != event::Kind::AskRequest &&
         kind != event::Kind::TurnDone;
}

Value toWire(const event::Event& e) {
  Value v = Value::object();
  // A retry without text does not take this branch and is sent under its own kind by the generic
  // path.
  if (e.Kind == event::Kind::ProviderRetry && !e.Text.empty()) {
    // The page shows a retry as it shows a warning: its text says the wait and the failure.
    v["kind"] = "notice";
    v["text"] = e.Text;
    v["level"] = "warn";
    return v;
  }
  v["kind"] = std::string(event::WireName(e.Kind));
  putString(v, "text", e.Text);
  putString(v, "reasoning", e.Reasoning);
  switch (e.Kind) {
    case event::Kind::Notice:
      // Any level other than Warn becomes "info", including values outside the enum.
      v["level"] = e.Level == event::Level::Warn ? "warn" : "info";
      break;
    case event::Kind::ToolDispatch:
    case event::Kind::ToolResult:
    case event::Kind::ToolProgress:
      v["tool"] = wireTool(e.Tool);
      break;
    case event::Kind::Usage:
      if (e.Usage) v["usage"] = wireUsage(e);
      break;
    case event::Kind::ApprovalRequest: {
      Value a = Value::object();
      a["id"] = e.Approval.ID;
      a["tool"] = e.Approval.Tool;
      a["subject"] = e.Approval.Subject;
      if (!e.Approval.Call.empty()) a["call"] = e.Approval.Call;
      if (!e.Approval.Reason.empty()) a["reason"] = e.Approval.Reason;
      v["approval"] = std::move(a);
      break;
    }
    case event::Kind::AskRequest:
      v["ask"] = wireAsk(e.Ask);
      break;
    case event::Kind::TurnDone:
      // A successful turn carries only its kind.
      if (e.Err) v["err"] = e.Err->Message();
      break;
    case event::Kind::CompactionStarted:
    case event::Kind::CompactionDone:
      v["compaction"] = wireCompaction(e.Compaction);
      break;
    // All other kinds carry only kind, text and reasoning.
    default:
      break;
  }
  return v;
}

std::string EventFrame(std::string_view payload) {
  std::string out;
  // The extra 8 bytes cover the "data: " prefix and the two closing line feeds of a single-line
  // payload.
  out.reserve(payload.size() + 8);
  for (size_t start = 0;;) {
    const size_t end = payload.find_first_of("\r\n", start);
    out += "data: ";
    out.append(payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    // CRLF counts as one break, and a lone CR or LF as one break. So "a\r\nb" gives "data:
    // a\ndata: b\n\n". A trailing break adds an empty "data: " line, so "tail\n" reads back as
    // "tail\n".
    start = end + (payload.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  // The blank line ends the event, so each call produces exactly one event.
  out += '\n';
  return out;
}

}  // namespace penlark::serve
