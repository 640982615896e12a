/*
 * Turns the event-stream lines of one messages response into chunks. Line parses each data payload
 * with the reused scan_, reads the common members and then dispatches on the event type. Text,
 * thinking and signature deltas are emitted at once. Tool calls are assembled per block index in
 * calls_ and emitted at content_block_stop. Token counts and the stop reason collect in members
 * and are sent only by Finish, which must be called once after the last Line. budget_ caps the
 * total bytes and the number of calls, and any Failed step leaves its error in err_.
 */
#include "provider/anthropic/stream_parser.h"

#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "netclient/jsonscan.h"

namespace penlark::provider::anthropic {

namespace {

using base::strings::TrimSpace;

Chunk makeChunk(ChunkType type, std::string text = {}, std::string sig = {}) {
  Chunk c;
  c.Type = type;
  c.Text = std::move(text);
  c.Signature = std::move(sig);
  return c;
}

}  // namespace

// Examples: "end_turn" and "stop_sequence" become "stop", "tool_use" becomes "tool_calls" and
// "max_tokens" becomes "length". Anything else, empty included, is returned unchanged.
std::string MapStopReason(const std::string& reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  return reason;
}

StreamParser::Step StreamParser::fail(base::Error e) {
  err_ = std::move(e);
  return Step::Failed;
}

StreamParser::Step StreamParser::Line(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  // Lines other than data lines, such as "event:" lines, comments and blanks, carry nothing to
  // parse. The five characters cut next are "data:".
  if (!line.starts_with("data:")) return Step::Continue;
  std::string_view payload = TrimSpace(line.substr(5));
  if (payload.empty()) return Step::Continue;
  auto& js = scan_;
  if (!js.Parse(payload)) return fail(base::Errorf("%s: decode stream: %w", name_, base::Error(js.Error())));
  const auto* ev = js.Root();
  auto decode_error = [&] {
    return fail(base::Errorf("%s: decode stream: %w", name_, base::Error("a member has the wrong type")));
  };
  // An event is an object ("null" reads as an empty one); members of the wrong kind (a string
  // where an object belongs, say) fail the decoding.
  using T = netclient::JsonScan::NodeType;
  if (ev->Type != T::Object && ev->Type != T::Null) return decode_error();
  // Every member is read up front. Mismatched kinds are checked once afterwards through TypeError,
  // and missing members come back empty, zero or null.
  std::string_view type = js.Str(ev, "type");
  int64_t index = js.Int(ev, "index");
  const auto* message = js.Obj(ev, "message");
  const auto* block = js.Obj(ev, "content_block");
  const auto* d = js.Obj(ev, "delta");
  const auto* u = js.Obj(ev, "usage");
  const auto* err = js.Obj(ev, "error");
  if (js.TypeError()) return decode_error();
  if (type == "message_start") {
    if (const auto* mu = js.Obj(message, "usage")) {
      input_ = js.Int(mu, "input_tokens");
      cache_creation_ = js.Int(mu, "cache_creation_input_tokens");
      cache_read_ = js.Int(mu, "cache_read_input_tokens");
      usage_seen_ = true;
    }
  } else if (type == "content_block_start") {
    // Only tool_use blocks need a start record; text and thinking blocks go out through their
    // deltas.
    if (block != nullptr && js.Str(block, "type") == "tool_use") {
      Call call{std::string(js.Str(block, "id")), std::string(js.Str(block, "name")), ""};
      if (js.TypeError()) return decode_error();
      // The call is counted before its start chunk is sent, so a call past the limit is never
      // announced.
      if (auto over = budget_.AddCall()) return fail(std::move(*over));
      Chunk c = makeChunk(ChunkToolCallStart);
      c.ToolCall = ToolCall{call.Id, call.Name, ""};
      // Keyed by block index; a second start with the same index replaces the earlier call.
      calls_[index] = std::move(call);
      if (!emit_(std::move(c))) return Step::Stopped;
    }
  } else if (type == "content_block_delta") {
    if (d == nullptr) return Step::Continue;
    std::string_view dt = js.Str(d, "type");
    // The delta's size is charged to the budget before anything is emitted for it. Unknown delta
    // types add 0 bytes.
    size_t grows = 0;
    if (dt == "text_delta") {
      grows = js.Str(d, "text").size();
    } else if (dt == "thinking_delta") {
      grows = js.Str(d, "thinking").size();
    } else if (dt == "signature_delta") {
      grows = js.Str(d, "signature").size();
    } else if (dt == "input_json_delta") {
      grows = js.Str(d, "partial_json").size();
    }
    if (auto over = budget_.AddBytes(grows)) return fail(std::move(*over));
    if (dt == "text_delta") {
      if (auto t = js.Str(d, "text"); !t.empty() && !emit_(makeChunk(ChunkText, std::string(t))))
        return Step::Stopped;
    } else if (dt == "thinking_delta") {
      if (auto t = js.Str(d, "thinking"); !t.empty() && !emit_(makeChunk(ChunkReasoning, std::string(t)))) {
        return Step::Stopped;
      }
    } else if (dt == "signature_delta") {
      if (auto sig = js.Str(d, "signature");
          !sig.empty() && !emit_(makeChunk(ChunkReasoning, "", std::string(sig)))) {
        return Step::Stopped;
      }
    } else if (dt == "input_json_delta") {
      // Arguments for an index with no open tool call are dropped.
      if (auto it = calls_.find(index); it != calls_.end()) it->second.Args += js.Str(d, "partial_json");
    }
  } else if (type == "content_block_stop") {
    // Stopping a non-tool block emits nothing; erasing a finished call keeps it from being sent
    // twice.
    if (auto it = calls_.find(index); it != calls_.end()) {
      Chunk c = makeChunk(ChunkToolCall);
      c.ToolCall = ToolCall{it->second.Id, it->second.Name, it->second.Args};
      calls_.erase(it);
      if (!emit_(std::move(c))) return Step::Stopped;
    }
  } else if (type == "message_delta") {
    // A stop reason alone marks the reply complete, so a body that ends without message_stop still
    // finishes normally.
    if (auto r = js.Str(d, "stop_reason"); !r.empty()) {
      stop_reason_ = std::string(r);
      stop_seen_ = true;
    }
    if (u != nullptr) {
      output_ = js.Int(u, "output_tokens");
      usage_seen_ = true;
    }
  } else if (type == "message_stop") {
    stop_seen_ = true;
  } else if (type == "error") {
    std::string msg(js.Str(err, "message"));
    if (js.TypeError()) return decode_error();
    // An error event with an empty message reads "<name>: stream error".
    return fail(base::Errorf("%s: %s", name_, msg.empty() ? std::string("stream error") : msg));
  }
  // This catches type mismatches from the nested lookups made inside the branches above.
  if (js.TypeError()) return decode_error();
  return Step::Continue;
}

StreamParser::Step StreamParser::Finish() {
  if (!stop_seen_) {
    // Neither "message_stop" nor a stop reason: the reply was cut off, not complete.
    return fail(base::Errorf("%s: read stream: %w", name_,
                             base::Error::Wrap("stream ended early", base::ErrUnexpectedEOF)));
  }
  // Usage goes out only if message_start usage or message_delta usage was seen; otherwise only
  // ChunkDone follows.
  if (usage_seen_) {
    Usage u;
    // The service's counts are added here; counts whose sums do not fit are undecodable.
    if (__builtin_add_overflow(input_, cache_creation_, &u.CacheMissTokens) ||
        __builtin_add_overflow(u.CacheMissTokens, cache_read_, &u.PromptTokens) ||
        __builtin_add_overflow(u.PromptTokens, output_, &u.TotalTokens)) {
      return fail(base::Errorf("%s: decode stream: %w", name_, base::Error("token counts out of range")));
    }
    u.CompletionTokens = output_;
    u.CacheHitTokens = cache_read_;
    u.FinishReason = MapStopReason(stop_reason_);
    Chunk c = makeChunk(ChunkUsage);
    c.Usage = std::move(u);
    if (!emit_(std::move(c))) return Step::Stopped;
  }
  if (!emit_(makeChunk(ChunkDone))) return Step::Stopped;
  return Step::Done;
}

}  // namespace penlark::provider::anthropic
