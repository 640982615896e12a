#include "provider/openai/stream_parser.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/json.h"

namespace penlark::provider::openai {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

using Json = base::json::Value;

// The string member key of obj: "" when absent or null; a member of another type is a
// decoding error (thrown as nlohmann's type_error and caught by the caller).
std::string str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->get<std::string>();
}

int64_t num(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  return it->get<int64_t>();
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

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
  std::string_view line = trimSpace(raw);
  if (line.size() < 5 || !line.starts_with("data:")) return Step::Continue;
  std::string_view payload = trimSpace(line.substr(5));
  if (payload == "[DONE]") return Step::Done;

  Json ev = Json::parse(payload, nullptr, false);
  if (ev.is_discarded() || !ev.is_object()) {
    auto parsed = base::json::Parse(payload);
    base::Error cause = parsed ? base::Error("payload is not a JSON object") : parsed.error();
    return fail(base::Errorf("%s: decode stream: %w", name_, cause));
  }
  try {
    if (const Json* e = member(ev, "error")) {
      return fail(base::Errorf("%s: %s", name_, e->is_object() ? str(*e, "message") : std::string()));
    }
    const Json* choices = member(ev, "choices");
    const Json* choice =
        choices != nullptr && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    if (choice != nullptr) {
      if (std::string fr = str(*choice, "finish_reason"); !fr.empty()) finish_ = std::move(fr);
    }
    if (const Json* u = member(ev, "usage")) {
      Usage usage;
      usage.PromptTokens = num(*u, "prompt_tokens");
      usage.CompletionTokens = num(*u, "completion_tokens");
      usage.TotalTokens = num(*u, "total_tokens");
      usage.CacheHitTokens = num(*u, "prompt_cache_hit_tokens");
      if (usage.CacheHitTokens == 0) {
        if (const Json* d = member(*u, "prompt_tokens_details"))
          usage.CacheHitTokens = num(*d, "cached_tokens");
      }
      usage.CacheMissTokens = num(*u, "prompt_cache_miss_tokens");
      if (usage.CacheMissTokens == 0 && usage.CacheHitTokens > 0 &&
          usage.CacheHitTokens < usage.PromptTokens) {
        usage.CacheMissTokens = usage.PromptTokens - usage.CacheHitTokens;
      }
      if (const Json* d = member(*u, "completion_tokens_details"))
        usage.ReasoningTokens = num(*d, "reasoning_tokens");
      usage.FinishReason = finish_;
      if (!sendUsage(std::move(usage))) return Step::Stopped;
    }
    if (choice == nullptr) return Step::Continue;
    const Json* delta = member(*choice, "delta");
    if (delta == nullptr) return Step::Continue;
    if (std::string r = str(*delta, "reasoning_content"); !r.empty()) {
      if (!send(makeChunk(ChunkReasoning, std::move(r)), true)) return Step::Stopped;
    }
    if (std::string content = str(*delta, "content"); !content.empty()) {
      auto parts = think_.Feed(content);
      if (!parts.reasoning.empty() && !send(makeChunk(ChunkReasoning, std::move(parts.reasoning)), true)) {
        return Step::Stopped;
      }
      if (!parts.text.empty() && !send(makeChunk(ChunkText, std::move(parts.text)), true)) {
        return Step::Stopped;
      }
    }
    if (const Json* tcs = member(*delta, "tool_calls"); tcs != nullptr && tcs->is_array()) {
      for (const Json& tc : *tcs) {
        int64_t index = num(tc, "index");
        auto [it, fresh] = call_index_.try_emplace(index, calls_.size());
        if (fresh) {
          Call c;
          c.index = index;
          calls_.push_back(std::move(c));
        }
        Call& call = calls_[it->second];
        if (std::string id = str(tc, "id"); !id.empty()) call.id = std::move(id);
        if (const Json* fn = member(tc, "function")) {
          if (std::string n = str(*fn, "name"); !n.empty()) call.name = std::move(n);
          call.args += str(*fn, "arguments");
        }
        if (!call.started && !call.name.empty()) {
          call.started = true;
          if (!send(callChunk(ChunkToolCallStart, ToolCall{call.id, call.name, ""}), true)) {
            return Step::Stopped;
          }
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(base::Errorf("%s: decode stream: %w", name_, base::Error(e.what())));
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
  if (!rest.reasoning.empty() && !send(makeChunk(ChunkReasoning, std::move(rest.reasoning)), false)) {
    return Step::Stopped;
  }
  if (!rest.text.empty() && !send(makeChunk(ChunkText, std::move(rest.text)), false)) {
    return Step::Stopped;
  }
  std::stable_sort(calls_.begin(), calls_.end(),
                   [](const Call& a, const Call& b) { return a.index < b.index; });
  for (Call& c : calls_) {
    if (c.id.empty()) c.id = base::Sprintf("call_%d", c.index);
    if (!send(callChunk(ChunkToolCall, ToolCall{c.id, c.name, c.args}), false)) return Step::Stopped;
  }
  if (!send(makeChunk(ChunkDone), false)) return Step::Stopped;
  return Step::Done;
}

}  // namespace penlark::provider::openai
