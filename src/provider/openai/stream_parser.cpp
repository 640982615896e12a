/*
 * Turns the event-stream body of one chat-completions reply into chunks for the consumer callback.
 * Line is called once per body line: it parses the data payload with the shared scanner, fails on
 * an error member, records the finish reason, sends usage, passes content through the think
 * splitter, and gathers tool-call fragments by index in calls_, charging bytes and new calls to
 * the reply budget. Finish is called once after the body: it rejects a cut-off reply, flushes the
 * splitter, then sends the assembled calls in index order and ChunkDone. A send that returns false
 * becomes Stopped, and a failure is kept in err_.
 */
#include "provider/openai/stream_parser.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "netclient/jsonscan.h"

namespace penlark::provider::openai {

namespace {

using base::strings::TrimSpace;

Chunk makeChunk(ChunkType type, std::string text = {}) {
  Chunk c;
  c.Type = type;
  c.Text = std::move(text);
  return c;
}

Chunk callChunk(ChunkType type, ToolCall call) {
  Chunk c;
  c.Type = type;
  c.ToolCall = std::move(call);
  return c;
}

}  // namespace

// Only chunks sent with progress set delivered_; Finish passes false for everything it sends, so
// delivered() reflects what Line sent.
bool StreamParser::send(Chunk&& c, bool progress) {
  if (progress) delivered_ = true;
  return emit_(std::move(c));
}

bool StreamParser::sendUsage(Usage u) {
  Chunk c;
  c.Type = ChunkUsage;
  c.Usage = std::move(u);
  return send(std::move(c), true);
}

StreamParser::Step StreamParser::fail(base::Error e) {
  err_ = std::move(e);
  return Step::Failed;
}

StreamParser::Step StreamParser::Line(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  // Anything that is not a data field, such as blank separators or comments, is skipped without
  // touching the scanner.
  if (line.size() < 5 || !line.starts_with("data:")) return Step::Continue;
  std::string_view payload = TrimSpace(line.substr(5));
  // The end marker reaches Done without any JSON parsing.
  if (payload == "[DONE]") return Step::Done;

  auto& js = scan_;
  if (!js.Parse(payload)) {
    return fail(base::Errorf("%s: decode stream: %w", name_, base::Error(js.Error())));
  }
  using T = netclient::JsonScan::NodeType;
  const auto* ev = js.Root();
  if (ev->Type != T::Object)
    return fail(base::Errorf("%s: decode stream: %w", name_, base::Error("not an object")));
  auto decode_error = [&] {
    return fail(base::Errorf("%s: decode stream: %w", name_, base::Error("a member has the wrong type")));
  };
  // Members of the wrong kind (a string where an object belongs, say) fail the decoding.
  const auto* e = js.Obj(ev, "error");
  const auto* choice = js.AsObj(js.First(js.Arr(ev, "choices")));
  const auto* u = js.Obj(ev, "usage");
  // One TypeError check after the three lookups fails the event if any of them met a member of the
  // wrong type.
  if (js.TypeError()) return decode_error();
  // An error member ends the stream with its message, even when choices or usage are present too.
  if (e != nullptr) {
    std::string msg(js.Str(e, "message"));
    if (js.TypeError()) return decode_error();
    return fail(base::Errorf("%s: %s", name_, msg));
  }
  if (choice != nullptr) {
    // An empty finish reason never overwrites one seen earlier; Finish treats any non-empty one as
    // proof the reply ended normally.
    if (auto fr = js.Str(choice, "finish_reason"); !fr.empty()) finish_ = std::string(fr);
  }
  if (u != nullptr) {
    Usage usage;
    usage.PromptTokens = js.Int(u, "prompt_tokens");
    usage.CompletionTokens = js.Int(u, "completion_tokens");
    usage.TotalTokens = js.Int(u, "total_tokens");
    usage.CacheHitTokens = js.Int(u, "prompt_cache_hit_tokens");
    // When the service gives no prompt_cache_hit_tokens, the hit count comes from
    // prompt_tokens_details.cached_tokens instead.
    if (usage.CacheHitTokens == 0) {
      if (const auto* d = js.Obj(u, "prompt_tokens_details"))
        usage.CacheHitTokens = js.Int(d, "cached_tokens");
    }
    usage.CacheMissTokens = js.Int(u, "prompt_cache_miss_tokens");
    // Misses are derived only when hits were given but misses were not: prompt 100 with 30 hits
    // gives 70; with no hits, or hits at or above the prompt, misses stay 0.
    if (usage.CacheMissTokens == 0 && usage.CacheHitTokens > 0 && usage.CacheHitTokens < usage.PromptTokens) {
      usage.CacheMissTokens = usage.PromptTokens - usage.CacheHitTokens;
    }
    if (const auto* d = js.Obj(u, "completion_tokens_details"))
      usage.ReasoningTokens = js.Int(d, "reasoning_tokens");
    usage.FinishReason = finish_;
    if (js.TypeError()) return decode_error();
    if (!sendUsage(std::move(usage))) return Step::Stopped;
  }
  if (choice == nullptr) return js.TypeError() ? decode_error() : Step::Continue;
  const auto* delta = js.Obj(choice, "delta");
  if (delta == nullptr) return js.TypeError() ? decode_error() : Step::Continue;
  auto reasoning = js.Str(delta, "reasoning_content");
  auto content = js.Str(delta, "content");
  const auto* tcs = js.Arr(delta, "tool_calls");
  if (js.TypeError()) return decode_error();
  // Both kinds of content are charged before anything is sent, so a delta that crosses the cap is
  // never delivered.
  if (auto over = budget_.AddBytes(reasoning.size() + content.size())) return fail(std::move(*over));
  if (!reasoning.empty()) {
    if (!send(makeChunk(ChunkReasoning, std::string(reasoning)), true)) return Step::Stopped;
  }
  if (!content.empty()) {
    // The splitter may turn a leading think block into reasoning and hold back a partial tag until
    // a later delta or Flush.
    auto parts = think_.Feed(content);
    if (!parts.Reasoning.empty() && !send(makeChunk(ChunkReasoning, std::move(parts.Reasoning)), true)) {
      return Step::Stopped;
    }
    if (!parts.Text.empty() && !send(makeChunk(ChunkText, std::move(parts.Text)), true)) return Step::Stopped;
  }
  if (tcs != nullptr) {
    for (const auto* el = js.First(tcs); el != nullptr; el = js.Next(el)) {
      const auto* tc = js.AsObj(el);
      int64_t index = js.Int(tc, "index");
      auto id = js.Str(tc, "id");
      const auto* fn = js.Obj(tc, "function");
      auto fname = js.Str(fn, "name");
      auto fargs = js.Str(fn, "arguments");
      if (js.TypeError()) return decode_error();
      if (auto over = budget_.AddBytes(fargs.size())) return fail(std::move(*over));
      // Only an index not seen before counts against the call cap; later fragments of the same
      // index cost bytes only.
      if (!call_index_.contains(index)) {
        if (auto over = budget_.AddCall()) return fail(std::move(*over));
      }
      auto [it, fresh] = call_index_.try_emplace(index, calls_.size());
      if (fresh) {
        Call c;
        c.Index = index;
        calls_.push_back(std::move(c));
      }
      Call& call = calls_[it->second];
      // Id and name keep the last non-empty value given; arguments are concatenated across
      // fragments.
      if (!id.empty()) call.Id = std::string(id);
      if (!fname.empty()) call.Name = std::string(fname);
      call.Args += fargs;
      // The start chunk goes out once per call, as soon as a name is known, with empty arguments;
      // the full arguments wait for Finish.
      if (!call.Started && !call.Name.empty()) {
        call.Started = true;
        if (!send(callChunk(ChunkToolCallStart, ToolCall{call.Id, call.Name, ""}), true))
          return Step::Stopped;
      }
    }
  }
  return Step::Continue;
}

StreamParser::Step StreamParser::Finish(bool saw_done) {
  if (!saw_done && finish_.empty()) {
    // Neither the end marker nor a finish reason: the reply was cut off, not complete.
    return fail(base::Errorf("%s: read stream: %w", name_,
                             base::Error::Wrap("stream ended early", base::ErrUnexpectedEOF)));
  }
  auto rest = think_.Flush();
  if (!rest.Reasoning.empty() && !send(makeChunk(ChunkReasoning, std::move(rest.Reasoning)), false)) {
    return Step::Stopped;
  }
  if (!rest.Text.empty() && !send(makeChunk(ChunkText, std::move(rest.Text)), false)) {
    return Step::Stopped;
  }
  // Calls go out in index order, not arrival order: fragments for index 2 arriving before index 0
  // still send call 0 first.
  std::stable_sort(calls_.begin(), calls_.end(),
                   [](const Call& a, const Call& b) { return a.Index < b.Index; });
  for (Call& c : calls_) {
    // A call that never got an id is named from its index, so index 3 becomes call_3.
    if (c.Id.empty()) c.Id = base::Sprintf("call_%d", c.Index);
    if (!send(callChunk(ChunkToolCall, ToolCall{c.Id, c.Name, c.Args}), false)) return Step::Stopped;
  }
  if (!send(makeChunk(ChunkDone), false)) return Step::Stopped;
  return Step::Done;
}

}  // namespace penlark::provider::openai
