/*
 * Loads hook definitions from the project and global settings files, encodes an event as one JSON
 * line, and runs the matching hooks one after another, turning each spawn result into a decision.
 * Load reads the project file only when the caller says it is trusted, then the global one, and
 * sorts the result by event so that project entries come before global ones. Run filters that list
 * by event and tool, gives every hook the same encoded payload, and stops at the first block.
 * FormatOutcome renders one outcome as the text used for notices and block reasons.
 */
#include "hook/hook.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "hook/internal.h"

namespace penlark::hook {

namespace {

namespace json = base::json;
using base::strings::TrimSpace;

// Default time limits for entries whose timeout is 0 or less; timeLimit uses the first for
// PreToolUse and UserPromptSubmit and the second for every other event.
constexpr base::Duration kBlockingDefault = std::chrono::seconds(5);
constexpr base::Duration kOtherDefault = std::chrono::seconds(30);
// Commands longer than this many code points are clipped in FormatOutcome.
constexpr size_t kClipRunes = 60;

// raw (valid JSON) without insignificant white space, with <, >, &, U+2028 and U+2029 inside
// strings escaped as everything penlark writes; numbers and other escapes stay exactly as given.
std::string compactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      // Whitespace between tokens is dropped, so line breaks the arguments carried outside strings
      // never reach the hook's single input line.
      if (base::strings::IsAsciiSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // An escape is copied together with the character after it, so an escaped quote does not end
    // the string and existing escapes stay as written.
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.substr(i).starts_with("\xE2\x80\xA8") || raw.substr(i).starts_with("\xE2\x80\xA9")) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Appends ,"key":"value" only for a non-empty value; the leading comma relies on Encode having
// already written the event and cwd members.
void addString(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += ',';
  json::AppendQuoted(out, key);
  out += ':';
  json::AppendQuoted(out, value);
}

// One settings file, decoded strictly: any value of the wrong shape spoils the whole file.
std::optional<std::map<std::string, std::vector<HookConfig>>> readSettings(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = base::fs::ReadRegularFile(path, base::fs::kConfigFileCap);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v) return std::nullopt;
  std::map<std::string, std::vector<HookConfig>> out;
  // A file holding null, or one without a hooks member, is valid and yields no hooks; any other
  // top-level type is malformed.
  if (v->is_null()) return out;
  if (!v->is_object()) return std::nullopt;
  auto hooks = v->find("hooks");
  if (hooks == v->end() || hooks->is_null()) return out;
  if (!hooks->is_object()) return std::nullopt;
  // Reads an optional string member: absent or null leaves dst at its default and succeeds, while
  // any other non-string type fails the whole file.
  auto str = [](const json::Value& entry, const char* key, std::string& dst) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  // Every event key is checked, including names not in kEvents, so a bad entry under an unknown
  // event still spoils the file; appendResolved drops those names later.
  for (const auto& [event, list] : hooks->items()) {
    auto& dst = out[event];
    if (list.is_null()) continue;
    if (!list.is_array()) return std::nullopt;
    for (const auto& entry : list) {
      HookConfig c;
      // A null entry becomes a default HookConfig whose empty command makes appendResolved skip
      // it.
      if (entry.is_null()) {
        dst.push_back(c);
        continue;
      }
      if (!entry.is_object()) return std::nullopt;
      if (!str(entry, "match", c.Match) || !str(entry, "command", c.Command) ||
          !str(entry, "description", c.Description) || !str(entry, "cwd", c.Cwd)) {
        return std::nullopt;
      }
      if (auto t = entry.find("timeout"); t != entry.end() && !t->is_null()) {
        if (!t->is_number_integer()) return std::nullopt;
        // Only integers pass (1.5 or "100" fail); an unsigned value above INT64_MAX cannot fit
        // int64_t, so it fails as well.
        if (t->is_number_unsigned() && t->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        c.Timeout = t->get<int64_t>();
      }
      dst.push_back(std::move(c));
    }
  }
  return out;
}

void appendResolved(std::vector<ResolvedHook>& out, const std::string& path, std::string_view scope) {
  auto settings = readSettings(path);
  if (!settings) return;
  // Walking kEvents instead of the map keeps only exact, case-sensitive event names and groups
  // entries per event; within one event the file's order is kept.
  for (auto event : kEvents) {
    auto it = settings->find(std::string(event));
    if (it == settings->end()) continue;
    for (const auto& c : it->second) {
      if (TrimSpace(c.Command).empty()) continue;
      ResolvedHook h;
      static_cast<HookConfig&>(h) = c;
      h.Event = std::string(event);
      h.Scope = std::string(scope);
      h.Source = path;
      out.push_back(std::move(h));
    }
  }
}

base::Duration timeLimit(const ResolvedHook& h) {
  if (h.Timeout > 0) {
    // No upper bound in practice, but a deadline the clock can hold: a century.
    constexpr int64_t kMaxMillis = int64_t{100} * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(std::min(h.Timeout, kMaxMillis));
  }
  return IsBlocking(h.Event) ? kBlockingDefault : kOtherDefault;
}

// The order of checks matters: a spawn error wins even if the run also timed out, and a timeout
// decides before the exit code. Exit 2 blocks only blocking events; any other non-zero code,
// including -1 after a signal, warns.
std::string decide(const SpawnResult& r, bool blocking) {
  if (r.SpawnErr) return "error";
  if (r.TimedOut) return blocking ? "block" : "warn";
  if (r.ExitCode == 0) return "pass";
  if (r.ExitCode == 2) return blocking ? "block" : "warn";
  return "warn";
}

// Counts code points by decoding each one's byte width; once n are counted with bytes still left,
// returns those bytes plus an ellipsis. Example: 58 'a', "éé", "tail" with n = 60 keeps the first
// 62 bytes and appends …; a string of exactly n code points comes back whole.
std::string clipRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < s.size(); ++count) {
    if (count == n) return std::string(s.substr(0, at)) + "…";
    at += base::utf8::Decode(s.substr(at)).Width;
  }
  return std::string(s);
}

}  // namespace

// A given home is used as is; the looked-up one must be absolute, so an empty or relative result
// yields no global settings path instead of one under the working directory.
std::optional<std::string> resolveHome(std::string_view home) {
  if (!home.empty()) return std::string(home);
  auto h = base::fs::HomeDir();
  if (!h || h->empty() || h->front() != '/') return std::nullopt;
  return *h;
}

bool IsBlocking(std::string_view event) { return event == kPreToolUse || event == kUserPromptSubmit; }

std::string Payload::Encode() const {
  std::string out = "{";
  json::AppendQuoted(out, "event");
  out += ':';
  json::AppendQuoted(out, Event);
  out += ',';
  json::AppendQuoted(out, "cwd");
  out += ':';
  json::AppendQuoted(out, Cwd);
  addString(out, "toolName", ToolName);
  if (!ToolArgs.empty()) {
    // Arguments that are not valid JSON cannot be embedded, so the whole payload is reduced to the
    // bare line feed.
    if (!json::Valid(ToolArgs)) return "\n";
    out += ",\"toolArgs\":";
    out += compactRaw(ToolArgs);
  }
  addString(out, "toolResult", ToolResult);
  addString(out, "prompt", Prompt);
  addString(out, "lastAssistantText", LastAssistant);
  // Turn is the only non-string member: a bare number, left out at 0.
  if (Turn != 0) out += ",\"turn\":" + std::to_string(Turn);
  addString(out, "message", Message);
  addString(out, "trigger", Trigger);
  addString(out, "reasoning", Reasoning);
  out += "}\n";
  return out;
}

std::string ProjectSettingsPath(std::string_view dir) {
  if (dir.empty()) return ".penlark/settings.json";
  return base::path::Clean(std::string(dir) + "/.penlark/settings.json");
}

std::string GlobalSettingsPath(std::string_view home) {
  auto h = resolveHome(home);
  return h ? base::path::Clean(*h + "/.penlark/settings.json") : std::string();
}

std::vector<ResolvedHook> Load(std::string_view dir, std::string_view home, bool trusted) {
  std::vector<ResolvedHook> out;
  // Project entries are appended before global ones; the stable sort below only regroups by event
  // and keeps that order within each event.
  if (!dir.empty() && trusted) appendResolved(out, ProjectSettingsPath(dir), kScopeProject);
  appendResolved(out, GlobalSettingsPath(home), kScopeGlobal);
  // Per event: the project's entries, then the global ones.
  std::stable_sort(out.begin(), out.end(), [](const ResolvedHook& a, const ResolvedHook& b) {
    // The index in kEvents; appendResolved only yields names from that array.
    auto rank = [](const std::string& e) { return std::find(std::begin(kEvents), std::end(kEvents), e) - std::begin(kEvents); };
    return rank(a.Event) < rank(b.Event);
  });
  return out;
}

bool ProjectDefinesHooks(std::string_view dir) {
  std::vector<ResolvedHook> found;
  // Trust is not consulted here; blank commands and unknown events do not count.
  appendResolved(found, ProjectSettingsPath(dir), kScopeProject);
  return !found.empty();
}

bool MatchesTool(const ResolvedHook& h, std::string_view tool) {
  // Hooks of events without tools ignore Match entirely, even an expression that does not compile.
  if (h.Event != kPreToolUse && h.Event != kPostToolUse) return true;
  if (h.Match.empty() || h.Match == "*") return true;
  RE2::Options opts;
  opts.set_log_errors(false);
  // The expression is wrapped in an anchored non-capturing group, so "read" does not match
  // "read_file" and an alternation applies to the whole name; an expression that fails to compile
  // matches nothing, without logging.
  RE2 re("^(?:" + h.Match + ")$", opts);
  return re.ok() && RE2::FullMatch(re2::StringPiece(tool.data(), tool.size()), re);
}

RunResult Run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks, const Payload& p,
              const Spawner& spawner) {
  RunResult result;
  result.Event = p.Event;
  // Encoded once and shared by every hook; when ToolArgs is invalid JSON each hook still runs and
  // reads only a line feed.
  const std::string stdin_text = p.Encode();
  const bool blocking = IsBlocking(p.Event);
  for (const auto& h : hooks) {
    if (h.Event != p.Event || !MatchesTool(h, p.ToolName)) continue;
    // A hook's own cwd overrides the payload's; only global-scope hooks get the whole environment.
    SpawnInput in{h.Command, h.Cwd.empty() ? p.Cwd : h.Cwd, stdin_text, timeLimit(h),
                  h.Scope == kScopeGlobal};
    const auto start = std::chrono::steady_clock::now();
    SpawnResult r = spawner ? spawner(ctx, in) : DefaultSpawner(ctx, in);
    Outcome o;
    o.Hook = h;
    o.Duration = std::chrono::steady_clock::now() - start;
    o.Decision = decide(r, blocking);
    o.ExitCode = r.ExitCode;
    o.Stdout = r.Stdout;
    o.TimedOut = r.TimedOut;
    o.Truncated = r.Truncated;
    // Stderr falls back to the spawn error's message, then to a timeout note, so FormatOutcome has
    // a detail to show; a 1500 ms limit gives "hook timed out after 1.5s".
    if (!r.Stderr.empty()) {
      o.Stderr = r.Stderr;
    } else if (r.SpawnErr) {
      o.Stderr = r.SpawnErr->Message();
    } else if (r.TimedOut) {
      o.Stderr = base::Sprintf("hook timed out after %v", in.Timeout);
    }
    const bool blocked = o.Decision == "block";
    result.Outcomes.push_back(std::move(o));
    // The blocking outcome is recorded before the loop stops, and later hooks of the event never
    // run.
    if (blocked) {
      result.Blocked = true;
      break;
    }
  }
  return result;
}

std::string FormatOutcome(const Outcome& o) {
  std::string text = base::Sprintf("hook [%s/%s] %s — %s%s", o.Hook.Scope, o.Hook.Event, clipRunes(o.Hook.Command, kClipRunes),
                                   o.Decision, o.Truncated ? " (output truncated)" : "");
  // Stderr is preferred as the detail; stdout is used only when stderr is blank after trimming.
  std::string_view detail = TrimSpace(o.Stderr);
  if (detail.empty()) detail = TrimSpace(o.Stdout);
  if (!detail.empty()) {
    text += ": ";
    text.append(detail);
  }
  return text;
}

}  // namespace penlark::hook
