/*
 * Turns a provider Request into an Anthropic Messages API body and streams the reply back as
 * chunks. New fills a Client from a Config. Stream encodes the body with buildBody, sends it
 * through SendWithRetry, and starts a ChunkStream whose task runs read. buildBody merges messages
 * into alternating user and assistant turns and splices raw JSON in through RawValues. read feeds
 * each response line to a StreamParser and ends the stream with at most one error chunk.
 */
#include "provider/anthropic/anthropic.h"

#include <atomic>
#include <random>

#include "base/format.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "provider/anthropic/stream_parser.h"
#include "provider/retry.h"

namespace penlark::provider::anthropic {

namespace {

using Json = base::json::Value;

// Used whenever req.MaxTokens is zero or negative.
constexpr int64_t kDefaultMaxTokens = 32768;
constexpr const char* kEmptySchema = R"({"type":"object","properties":{}})";

// Raw JSON values (tool inputs and schemas) are encoded as marker strings and spliced in after
// encoding, so they go out as given; "<", ">" and "&" are escaped in them as everywhere else
// (they can only stand inside strings there, where the escape means the same).
class RawValues {
 public:
  // The counter is shared by every RawValues and seeded randomly once, so markers from different
  // bodies carry different nonces.
  RawValues() {
    static std::atomic<uint64_t> counter{std::random_device{}()};
    nonce_ = counter.fetch_add(1);
  }
  // The marker goes into the Json tree as an ordinary string. Its trailing number is the raw
  // value's index in raws_, so the second value added under nonce 1f is "penlark-raw-1f-1".
  std::string Add(std::string raw) {
    std::string marker = base::Sprintf("penlark-raw-%x-%d", nonce_, raws_.size());
    raws_.push_back(EscapeHTMLInRawJSON(raw));
    return marker;
  }
  // Marshal writes each marker as a quoted string, so the quotes are searched for and replaced
  // together with the raw text. Only the first match of each marker is replaced; a marker that is
  // not found leaves the output unchanged.
  std::string Splice(std::string out) const {
    for (size_t i = 0; i < raws_.size(); ++i) {
      std::string quoted = "\"" + base::Sprintf("penlark-raw-%x-%d", nonce_, i) + "\"";
      size_t at = out.find(quoted);
      if (at != std::string::npos) out.replace(at, quoted.size(), raws_[i]);
    }
    return out;
  }

 private:
  uint64_t nonce_;
  std::vector<std::string> raws_;
};

Json textBlock(const std::string& text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

// The cache_control value that buildBody attaches to the chosen blocks.
Json cacheMark() { return Json{{"type", "ephemeral"}}; }

class Client : public Provider, public std::enable_shared_from_this<Client> {
 public:
  std::string ClientName, ApiKey, KeyEnv, BaseUrl, Model, Thinking, Effort;
  std::shared_ptr<netclient::HTTPClient> Http;

  std::string Name() const override { return ClientName; }

  // Consecutive user and tool messages merge into one user turn, and consecutive assistant
  // messages merge into one assistant turn. System messages go to the separate system array. A
  // message with any other role contributes nothing.
  base::Result<std::string> buildBody(const Request& req) const {
    RawValues raws;
    Json system = Json::array();
    Json messages = Json::array();
    auto append_user = [&](Json block) {
      if (!messages.empty() && messages.back()["role"] == "user") {
        messages.back()["content"].push_back(std::move(block));
      } else {
        messages.push_back(Json{{"role", "user"}, {"content", Json::array({std::move(block)})}});
      }
    };
    for (const Message& m : SanitizeToolPairing(req.Messages)) {
      if (m.Role == kRoleSystem) {
        if (!m.Content.empty()) system.push_back(textBlock(m.Content));
      } else if (m.Role == kRoleUser) {
        if (!m.Content.empty()) append_user(textBlock(m.Content));
      } else if (m.Role == kRoleTool) {
        Json b = Json::object();
        b["type"] = "tool_result";
        if (!m.ToolCallID.empty()) b["tool_use_id"] = m.ToolCallID;
        // An empty tool result is sent as "(no output)" rather than as empty content.
        b["content"] = m.Content.empty() ? std::string("(no output)") : m.Content;
        append_user(std::move(b));
      } else if (m.Role == kRoleAssistant) {
        Json blocks = Json::array();
        // A thinking block is replayed only when thinking is configured and the message has both
        // reasoning text and a signature.
        if (!Thinking.empty() && !m.ReasoningContent.empty() && !m.ReasoningSignature.empty()) {
          Json b = Json::object();
          b["type"] = "thinking";
          b["thinking"] = m.ReasoningContent;
          b["signature"] = m.ReasoningSignature;
          blocks.push_back(std::move(b));
        }
        if (!m.Content.empty()) blocks.push_back(textBlock(m.Content));
        for (const ToolCall& c : m.ToolCalls) {
          // Empty arguments become "{}"; any other invalid JSON fails the whole body instead of
          // sending a malformed tool_use.
          std::string input = c.Arguments.empty() ? "{}" : c.Arguments;
          if (!base::json::Valid(input)) {
            return base::Fail(base::Errorf(
                "%s: marshal request: %w", ClientName,
                base::Error(base::Sprintf("tool call %q: arguments are not valid JSON", c.Name))));
          }
          Json b = Json::object();
          b["type"] = "tool_use";
          if (!c.ID.empty()) b["id"] = c.ID;
          if (!c.Name.empty()) b["name"] = c.Name;
          b["input"] = raws.Add(std::move(input));
          blocks.push_back(std::move(b));
        }
        // An assistant message with no text, no usable thinking and no tool calls adds no turn.
        if (blocks.empty()) continue;
        if (!messages.empty() && messages.back()["role"] == "assistant") {
          for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
        } else {
          messages.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
        }
      }
    }
    Json tools = Json::array();
    for (const ToolSchema& t : req.Tools) {
      auto schema_or = ToolParametersJSON(ClientName, t, kEmptySchema);
      if (!schema_or) return base::Fail(schema_or.error());
      std::string schema = std::move(*schema_or);
      Json o = Json::object();
      o["name"] = t.Name;
      if (!t.Description.empty()) o["description"] = t.Description;
      o["input_schema"] = raws.Add(std::move(schema));
      tools.push_back(std::move(o));
    }
    // Cache marks: the last system block, else the last tool; and the last block of the last
    // message.
    if (!system.empty()) {
      system.back()["cache_control"] = cacheMark();
    } else if (!tools.empty()) {
      tools.back()["cache_control"] = cacheMark();
    }
    // The guard covers a request with no messages, and a last turn whose content array is empty.
    if (!messages.empty() && !messages.back()["content"].empty()) {
      messages.back()["content"].back()["cache_control"] = cacheMark();
    }

    Json body = Json::object();
    body["model"] = Model;
    // For example, MaxTokens 0 sends 32768 and MaxTokens 1000 sends 1000.
    body["max_tokens"] = req.MaxTokens > 0 ? req.MaxTokens : kDefaultMaxTokens;
    if (!system.empty()) body["system"] = std::move(system);
    body["messages"] = std::move(messages);
    if (!tools.empty()) body["tools"] = std::move(tools);
    // Only the value "adaptive" adds the thinking and effort settings; any other non-empty value
    // only enables the replay of thinking blocks.
    if (Thinking == "adaptive") {
      body["thinking"] = Json{{"type", "adaptive"}, {"display", "summarized"}};
      if (!Effort.empty()) body["output_config"] = Json{{"effort", Effort}};
    }
    body["stream"] = true;
    // Splicing must follow Marshal so the raw JSON is not escaped again as a string.
    return raws.Splice(base::json::Marshal(body)) + "\n";
  }

  base::Result<ChunkStream> Stream(const base::Context& ctx, const Request& req) override {
    PL_ASSIGN_OR_RETURN(std::string encoded, buildBody(req));
    // The body is shared, so the build callback copies only a pointer until it fills r.Body.
    auto body = std::make_shared<const std::string>(std::move(encoded));
    BuildRequest build = [url = BaseUrl + "/v1/messages", key = ApiKey,
                          body](const base::Context&) -> base::Result<netclient::Request> {
      netclient::Request r;
      r.Method = "POST";
      r.URL = url;
      r.Body = *body;
      r.Header.Add("Content-Type", "application/json");
      r.Header.Add("Accept", "text/event-stream");
      r.Header.Add("x-api-key", key);
      r.Header.Add("anthropic-version", "2023-06-01");
      return r;
    };
    PL_ASSIGN_OR_RETURN(auto resp, SendWithRetry(ctx, *Http, ClientName, KeyEnv, build));
    // The reader task belongs to the stream, which cancels and joins it when dropped.
    return ChunkStream::Start(
        ctx, [self = shared_from_this(), resp = std::shared_ptr<netclient::Response>(std::move(resp))](
                 const base::Context& stream_ctx, base::Channel<Chunk>& out) {
          {
            // The response was opened under the caller's Context; the stream's own end (the handle
            // dropped) must break a blocked read as well.
            base::DoneRegistration abort = stream_ctx.OnDone([r = resp.get()] { r->Close(); });
            // self keeps the Client alive for as long as the reader task runs.
            self->read(stream_ctx, out, *resp);
          }
          // Closing here also covers the path where the stream's context never ended.
          resp->Close();
        });
  }

  // A null line means the response ended, so the parser is asked to finish. A Stopped step returns
  // at once with no error chunk. A read error or a parser failure is sent as one final ChunkError,
  // and the result of that send is ignored.
  void read(const base::Context& ctx, base::Channel<Chunk>& stream, netclient::Response& resp) const {
    StreamParser parser(ClientName, [&](Chunk&& c) { return stream.Send(ctx, std::move(c)).has_value(); });
    netclient::LineReader lines(resp);
    std::optional<base::Error> failure;
    while (true) {
      auto line = lines.Next();
      if (!line) {
        failure = base::Errorf("%s: read stream: %w", ClientName, line.error());
        break;
      }
      if (!*line) {
        auto step = parser.Finish();
        if (step == StreamParser::Step::Failed) failure = *parser.err();
        break;
      }
      auto step = parser.Line(**line);
      if (step == StreamParser::Step::Stopped) return;
      if (step == StreamParser::Step::Failed) {
        failure = *parser.err();
        break;
      }
    }
    if (failure) {
      Chunk c;
      c.Type = ChunkError;
      c.Err = std::move(*failure);
      (void)stream.Send(ctx, std::move(c));
    }
  }
};

}  // namespace

base::Result<std::shared_ptr<Provider>> New(const Config& cfg) {
  if (cfg.Model.empty())
    return base::Fail(base::Sprintf("anthropic: model is required for provider %q", cfg.Name));
  auto c = std::make_shared<Client>();
  c->ClientName = cfg.Name.empty() ? "anthropic" : cfg.Name;
  c->ApiKey = cfg.APIKey;
  c->KeyEnv = cfg.ExtraString("api_key_env");
  c->Thinking = cfg.ExtraString("thinking");
  c->Effort = cfg.ExtraString("effort");
  c->BaseUrl = cfg.BaseURL.empty() ? kDefaultBaseURL : cfg.BaseURL;
  while (!c->BaseUrl.empty() && c->BaseUrl.back() == '/') c->BaseUrl.pop_back();
  c->Model = cfg.Model;
  auto http = NewHTTPClient(cfg);
  if (!http) return base::Fail(base::Errorf("anthropic: network: %w", http.error()));
  c->Http = *http;
  return std::shared_ptr<Provider>(c);
}

// Makes New available under the provider kind "anthropic".
void Register() { provider::Register("anthropic", New); }

}  // namespace penlark::provider::anthropic
