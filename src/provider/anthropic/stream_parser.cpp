#include "provider/anthropic/stream_parser.h"

#include <cctype>

#include "base/format.h"
#include "base/json.h"

namespace penlark::provider::anthropic {

namespace {

using Json = base::json::Value;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string str(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v == nullptr ? std::string() : v->get<std::string>();
}

int64_t num(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v == nullptr ? 0 : v->get<int64_t>();
}

Chunk makeChunk(ChunkType type, std::string text = {}, std::string sig = {}) {
  Chunk c;
  c.Type = type;
  c.Text = std::move(text);
  c.Signature = std::move(sig);
  return c;
}

}  // namespace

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
  std::string_view line = trimSpace(raw);
  if (!line.starts_with("data:")) return Step::Continue;
  std::string_view payload = trimSpace(line.substr(5));
  if (payload.empty()) return Step::Continue;
  Json ev = Json::parse(payload, nullptr, false);
  if (ev.is_discarded()) {
    auto parsed = base::json::Parse(payload);
    base::Error cause = parsed ? base::Error("invalid event") : parsed.error();
    return fail(base::Errorf("%s: decode stream: %w", name_, cause));
  }
  try {
    std::string type = str(ev, "type");
    int64_t index = num(ev, "index");
    if (type == "message_start") {
      if (const Json* msg = member(ev, "message")) {
        if (const Json* u = member(*msg, "usage")) {
          input_ = num(*u, "input_tokens");
          cache_creation_ = num(*u, "cache_creation_input_tokens");
          cache_read_ = num(*u, "cache_read_input_tokens");
          usage_seen_ = true;
        }
      }
    } else if (type == "content_block_start") {
      const Json* block = member(ev, "content_block");
      if (block != nullptr && str(*block, "type") == "tool_use") {
        Call call{str(*block, "id"), str(*block, "name"), ""};
        Chunk c = makeChunk(ChunkToolCallStart);
        c.ToolCall = ToolCall{call.id, call.name, ""};
        calls_[index] = std::move(call);
        if (!emit_(std::move(c))) return Step::Stopped;
      }
    } else if (type == "content_block_delta") {
      const Json* d = member(ev, "delta");
      if (d == nullptr) return Step::Continue;
      std::string dt = str(*d, "type");
      if (dt == "text_delta") {
        if (std::string t = str(*d, "text"); !t.empty() && !emit_(makeChunk(ChunkText, std::move(t)))) {
          return Step::Stopped;
        }
      } else if (dt == "thinking_delta") {
        if (std::string t = str(*d, "thinking");
            !t.empty() && !emit_(makeChunk(ChunkReasoning, std::move(t)))) {
          return Step::Stopped;
        }
      } else if (dt == "signature_delta") {
        if (std::string s = str(*d, "signature");
            !s.empty() && !emit_(makeChunk(ChunkReasoning, "", std::move(s)))) {
          return Step::Stopped;
        }
      } else if (dt == "input_json_delta") {
        if (auto it = calls_.find(index); it != calls_.end()) it->second.args += str(*d, "partial_json");
      }
    } else if (type == "content_block_stop") {
      if (auto it = calls_.find(index); it != calls_.end()) {
        Chunk c = makeChunk(ChunkToolCall);
        c.ToolCall = ToolCall{it->second.id, it->second.name, it->second.args};
        calls_.erase(it);
        if (!emit_(std::move(c))) return Step::Stopped;
      }
    } else if (type == "message_delta") {
      if (const Json* d = member(ev, "delta")) {
        if (std::string r = str(*d, "stop_reason"); !r.empty()) {
          stop_reason_ = std::move(r);
          stop_seen_ = true;
        }
      }
      if (const Json* u = member(ev, "usage")) {
        output_ = num(*u, "output_tokens");
        usage_seen_ = true;
      }
    } else if (type == "message_stop") {
      stop_seen_ = true;
    } else if (type == "error") {
      std::string msg;
      if (const Json* e = member(ev, "error")) msg = str(*e, "message");
      return fail(base::Errorf("%s: %s", name_, msg.empty() ? std::string("stream error") : msg));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(base::Errorf("%s: decode stream: %w", name_, base::Error(e.what())));
  }
  return Step::Continue;
}

StreamParser::Step StreamParser::Finish() {
  if (!stop_seen_) {
    // Neither "message_stop" nor a stop reason: the reply was cut off, not complete.
    return fail(base::Errorf("%s: read stream: %w", name_,
                             base::Error::Wrap("stream ended early", base::ErrUnexpectedEOF)));
  }
  if (usage_seen_) {
    Usage u;
    u.PromptTokens = input_ + cache_creation_ + cache_read_;
    u.CompletionTokens = output_;
    u.TotalTokens = u.PromptTokens + u.CompletionTokens;
    u.CacheHitTokens = cache_read_;
    u.CacheMissTokens = input_ + cache_creation_;
    u.FinishReason = MapStopReason(stop_reason_);
    Chunk c = makeChunk(ChunkUsage);
    c.Usage = std::move(u);
    if (!emit_(std::move(c))) return Step::Stopped;
  }
  if (!emit_(makeChunk(ChunkDone))) return Step::Stopped;
  return Step::Done;
}

}  // namespace penlark::provider::anthropic
