/*
 * Sends a chat request to an OpenAI-style chat-completions endpoint and turns its
 * server-sent-event reply into a stream of chunks, and separately fetches the model list. New
 * checks the config and builds a Client whose fields are set once and only read afterwards. Stream
 * encodes the body once, sends it through SendWithRetry, and starts a reader task that runs
 * streamWithReconnect. That task reads the reply with readStream, which feeds each line to a
 * StreamParser. On a connection reset before any chunk was delivered, it re-sends the same bytes.
 * FetchModels stands alone, with its own transport and time limit.
 */
#include "provider/openai/openai.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "netclient/netclient.h"
#include "provider/openai/stream_parser.h"
#include "provider/retry.h"

namespace penlark::provider::openai {

namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;

// Caps the re-sends in streamWithReconnect. One stream therefore reaches the server at most four
// times: the first send plus three re-sends.
constexpr int kMaxResends = 3;
constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
constexpr std::string_view kDeepSeekDomain = "deepseek.com";

std::string lowerTrim(std::string_view s) { return base::strings::ToLower(base::strings::TrimSpace(s)); }

// Compares the lower-cased host with the API host, or checks that it ends in ".deepseek.com". For
// example, "eu.deepseek.com" matches and "notdeepseek.com" does not, because the suffix needs the
// dot. A base that does not parse counts as not DeepSeek.
bool isDeepSeekBaseURL(const std::string& base) {
  auto u = netclient::ParseURL(base);
  if (!u) return false;
  std::string host = lowerTrim(u->Host);
  return host == kDeepSeekAPIHost || host.ends_with("." + std::string(kDeepSeekDomain));
}

// A marker that stands for a raw JSON value while the body is encoded; replaced afterwards so
// tool schemas go out as given (numbers and member order untouched).
std::string rawMarker(uint64_t nonce, size_t i) { return base::Sprintf("penlark-raw-%x-%d", nonce, i); }

// "index" is always 0, and an empty ID, name or argument string is left out. A call with all three
// empty encodes as {"index":0,"type":"function","function":{}}.
Json toolCallJSON(const ToolCall& c) {
  Json tc = Json::object();
  tc["index"] = 0;
  if (!c.ID.empty()) tc["id"] = c.ID;
  tc["type"] = "function";
  Json fn = Json::object();
  if (!c.Name.empty()) fn["name"] = c.Name;
  if (!c.Arguments.empty()) fn["arguments"] = c.Arguments;
  tc["function"] = std::move(fn);
  return tc;
}

// Held through shared_ptr so that the reader task can take shared_from_this and keep the client
// alive across reconnects. All stream methods only read the fields, so streams of one client can
// run at once.
class Client : public Provider, public std::enable_shared_from_this<Client> {
 public:
  std::string ClientName, ApiKey, KeyEnv, BaseUrl, Model, Effort;
  bool Deepseek = false;
  std::shared_ptr<netclient::HTTPClient> Http;

  std::string Name() const override { return ClientName; }

  // Messages go through SanitizeToolPairing before they are encoded. Only role, content, tool
  // calls, tool call id and name are written, so a message's reasoning content and signature never
  // reach the body.
  base::Result<std::string> buildBody(const Request& req) const {
    Json body = Json::object();
    body["model"] = Model;
    Json msgs = Json::array();
    for (const Message& m : SanitizeToolPairing(req.Messages)) {
      Json o = Json::object();
      o["role"] = m.Role;
      o["content"] = m.Content;
      if (!m.ToolCalls.empty()) {
        Json calls = Json::array();
        for (const auto& c : m.ToolCalls) calls.push_back(toolCallJSON(c));
        o["tool_calls"] = std::move(calls);
      }
      if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
      if (!m.Name.empty()) o["name"] = m.Name;
      msgs.push_back(std::move(o));
    }
    body["messages"] = std::move(msgs);
    // Starts at a random value and gives each body its own nonce, so each body's marker names
    // differ from those of other bodies.
    static std::atomic<uint64_t> counter{std::random_device{}()};
    uint64_t nonce = counter.fetch_add(1);
    std::vector<std::string> raws;
    if (!req.Tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : req.Tools) {
        // A schema that fails here fails the whole body. Stream then returns the error before any
        // request is sent.
        auto raw = ToolParametersJSON(ClientName, t, "null");
        if (!raw) return base::Fail(raw.error());
        Json fn = Json::object();
        fn["name"] = t.Name;
        fn["description"] = t.Description;
        // The marker with index i stands for raws[i]. It is pushed just after this line, so the
        // two lists stay aligned.
        fn["parameters"] = rawMarker(nonce, raws.size());
        raws.push_back(EscapeHTMLInRawJSON(*raw));
        Json tool = Json::object();
        tool["type"] = "function";
        tool["function"] = std::move(fn);
        tools.push_back(std::move(tool));
      }
      body["tools"] = std::move(tools);
    }
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
    // Zero means unset for both fields. An explicit temperature or limit of 0 can't be sent.
    if (req.Temperature != 0) body["temperature"] = req.Temperature;
    if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
    if (!Effort.empty()) body["reasoning_effort"] = Effort;
    // Effort was already normalised by New. DeepSeek hosts always get "high" or "max" and a
    // thinking block as well.
    if (Deepseek) body["thinking"] = Json{{"type", "enabled"}};
    std::string out = base::json::Marshal(body);
    // Marshal writes each marker as a JSON string, so its quoted form is searched and replaced by
    // the raw schema text. Only the first match is replaced. A schema with "default":1.50 is
    // therefore sent with 1.50, not re-encoded.
    for (size_t i = 0; i < raws.size(); ++i) {
      std::string quoted = "\"" + rawMarker(nonce, i) + "\"";
      size_t at = out.find(quoted);
      if (at != std::string::npos) out.replace(at, quoted.size(), raws[i]);
    }
    // The body ends with a newline after the JSON.
    out += '\n';
    return out;
  }

  // The closure captures the URL, key and encoded body, so every attempt and re-send posts the
  // same bytes without encoding again or taking a new nonce.
  BuildRequest builder(std::shared_ptr<const std::string> body) const {
    return [url = BaseUrl + "/chat/completions", key = ApiKey,
            body](const base::Context&) -> base::Result<netclient::Request> {
      netclient::Request r;
      r.Method = "POST";
      r.URL = url;
      r.Body = *body;
      r.Header.Add("Content-Type", "application/json");
      r.Header.Add("Authorization", "Bearer " + key);
      r.Header.Add("Accept", "text/event-stream");
      return r;
    };
  }

  // Encoding errors and failures of the first send, such as status errors, come back as this
  // Result. Once a response is open, any later failure reaches the consumer as an error chunk.
  base::Result<ChunkStream> Stream(const base::Context& ctx, const Request& req) override {
    PL_ASSIGN_OR_RETURN(std::string encoded, buildBody(req));
    auto body = std::make_shared<const std::string>(std::move(encoded));
    BuildRequest build = builder(body);
    PL_ASSIGN_OR_RETURN(auto resp, SendWithRetry(ctx, *Http, ClientName, KeyEnv, build));
    // The reader task belongs to the stream, which cancels and joins it when dropped. It keeps
    // the client alive for the reconnects.
    return ChunkStream::Start(
        ctx, [self = shared_from_this(), build, resp = std::shared_ptr<netclient::Response>(std::move(resp))](
                 const base::Context& stream_ctx, base::Channel<Chunk>& out) mutable {
          self->streamWithReconnect(stream_ctx, out, build, std::move(resp));
        });
  }

  // Clean means reading ended without error, Delivered means the parser handed at least one chunk
  // to the consumer, and Err holds the failure when Clean is false.
  struct ReadOutcome {
    bool Clean = false;
    bool Delivered = false;
    std::optional<base::Error> Err;
  };

  ReadOutcome readStream(const base::Context& ctx, base::Channel<Chunk>& stream,
                         netclient::Response& resp) const {
    // The response was opened under the caller's Context; the stream's own end (the handle
    // dropped) must break a blocked read as well.
    base::DoneRegistration abort = ctx.OnDone([&resp] { resp.Close(); });
    ReadOutcome out;
    bool consumer_gone = false;
    // A failed Send means the consumer is gone or the context is done. The callback records this
    // and reports false to the parser.
    StreamParser parser(ClientName, [&](Chunk&& c) {
      if (!stream.Send(ctx, std::move(c))) {
        consumer_gone = true;
        return false;
      }
      return true;
    });
    netclient::LineReader lines(resp);
    bool saw_done = false;
    while (true) {
      auto line = lines.Next();
      // Read failures such as a reset, a body idle time-out or an over-long line are prefixed with
      // the client name and "read stream".
      if (!line) {
        out.Err = base::Errorf("%s: read stream: %w", ClientName, line.error());
        break;
      }
      // The body ended without a read error. The parser's Finish then decides whether the reply
      // was complete.
      if (!*line) break;
      auto step = parser.Line(**line);
      if (step == StreamParser::Step::Continue) continue;
      // Any step other than Continue stops reading: the [DONE] marker, a parse failure, or
      // anything else the parser reports.
      if (step == StreamParser::Step::Done) saw_done = true;
      if (step == StreamParser::Step::Failed) out.Err = *parser.err();
      break;
    }
    // Closed here as well, so the connection is released even when reading stopped before the body
    // ended.
    resp.Close();
    if (!out.Err && !consumer_gone) {
      // Runs only when no error occurred and the consumer is still there. It gets a chance to emit
      // the remaining chunks or to fail on an early end.
      auto step = parser.Finish(saw_done);
      if (step == StreamParser::Step::Failed) out.Err = *parser.err();
    }
    out.Delivered = parser.delivered();
    // A consumer that left without an error counts as clean, so the caller neither re-sends nor
    // tries to send an error chunk.
    out.Clean = !out.Err;
    return out;
  }

  void streamWithReconnect(const base::Context& ctx, base::Channel<Chunk>& stream, const BuildRequest& build,
                           std::shared_ptr<netclient::Response> resp) const {
    // Counts only the re-sends made here. Retries inside SendWithRetry are not counted.
    int resends = 0;
    while (true) {
      ReadOutcome r = readStream(ctx, stream, *resp);
      // Releases the finished response before a re-send opens a new one.
      resp.reset();
      if (r.Clean) break;
      // A re-send happens only if nothing was delivered, the limit is not reached, and the error
      // is a connection reset. Text already delivered followed by a drop, or an idle time-out,
      // ends the stream with the error.
      if (r.Delivered || resends >= kMaxResends || !IsConnReset(*r.Err)) {
        sendError(ctx, stream, *r.Err);
        break;
      }
      ++resends;
      auto again = SendWithRetry(ctx, *Http, ClientName, KeyEnv, build);
      if (!again) {
        sendError(ctx, stream, again.error());
        break;
      }
      resp = std::move(*again);
    }
  }

  // The result of Send is ignored. On a cancelled context the error chunk can't be handed over,
  // and the stream just closes.
  static void sendError(const base::Context& ctx, base::Channel<Chunk>& stream, base::Error err) {
    Chunk c;
    c.Type = ChunkError;
    c.Err = std::move(err);
    (void)stream.Send(ctx, std::move(c));
  }
};

}  // namespace

base::Result<std::shared_ptr<Provider>> New(const Config& cfg) {
  if (cfg.BaseURL.empty())
    return base::Fail(base::Sprintf("openai: base_url is required for provider %q", cfg.Name));
  if (cfg.Model.empty())
    return base::Fail(base::Sprintf("openai: model is required for provider %q", cfg.Name));
  auto c = std::make_shared<Client>();
  c->ClientName = cfg.Name.empty() ? "openai" : cfg.Name;
  c->ApiKey = cfg.APIKey;
  c->KeyEnv = cfg.ExtraString("api_key_env");
  c->BaseUrl = cfg.BaseURL;
  while (!c->BaseUrl.empty() && c->BaseUrl.back() == '/') c->BaseUrl.pop_back();
  c->Model = cfg.Model;
  c->Deepseek = isDeepSeekBaseURL(cfg.BaseURL);
  // Effort is trimmed and lower-cased, so " Max " becomes "max".
  std::string effort = lowerTrim(cfg.ExtraString("effort"));
  // On DeepSeek hosts, empty, "off" and "high" become "high", "max" is kept, and any other value
  // fails. On other hosts, empty, "low", "medium" and "high" are kept as given, with empty meaning
  // no reasoning_effort field. There "max" is lowered to "high", and anything else, "off"
  // included, fails.
  if (c->Deepseek) {
    if (effort.empty() || effort == "off" || effort == "high") {
      c->Effort = "high";
    } else if (effort == "max") {
      c->Effort = "max";
    } else {
      return base::Fail(base::Sprintf(
          "openai: provider %q uses DeepSeek thinking; effort must be high or max", c->ClientName));
    }
  } else if (effort.empty() || effort == "low" || effort == "medium" || effort == "high") {
    c->Effort = effort;
  } else if (effort == "max") {
    c->Effort = "high";
  } else {
    return base::Fail(
        base::Sprintf("openai: provider %q: effort must be low, medium, or high", c->ClientName));
  }
  // Proxy settings come from cfg. A bad setting fails construction with the "openai: network:"
  // prefix.
  auto http = NewHTTPClient(cfg);
  if (!http) return base::Fail(base::Errorf("openai: network: %w", http.error()));
  c->Http = *http;
  return std::shared_ptr<Provider>(c);
}

void Register() { provider::Register("openai", New); }

// The URL is normalised first: trailing slashes are dropped and "/models" is appended unless
// already present. So ".../v1/models/" becomes ".../v1/models", and ".../v2" becomes
// ".../v2/models".
base::Result<std::vector<std::string>> FetchModels(const base::Context& ctx, const std::string& url,
                                                   const std::string& api_key) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (!u.ends_with("/models")) u += "/models";
  auto parsed = netclient::ParseURL(u);
  // A URL that does not parse, or has no host, fails before any transport is built.
  if (!parsed || parsed->Host.empty()) {
    base::Error cause = parsed ? base::Error("missing host") : parsed.error();
    return base::Fail(base::Errorf("fetch models: build request: %w", cause));
  }
  // Builds its own transport that takes proxies from the environment variables. No provider config
  // is involved. The client has a 10 s limit.
  netclient::ProxySpec env;
  env.Mode = "env";
  auto transport = netclient::NewTransport({}, {}, {}, {}, env);
  if (!transport) return base::Fail(base::Errorf("fetch models: build request: %w", transport.error()));
  netclient::HTTPClient client(*transport, 10s);
  netclient::Request req;
  req.URL = u;
  req.Header.Add("Authorization", "Bearer " + api_key);
  req.Header.Add("Accept", "application/json");
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("fetch models: request failed: %w", resp.error()));
  // The body is capped at 256 KiB and read before the status check, so a non-200 error can quote
  // its trimmed text.
  auto body = (*resp)->ReadAll(256 * 1024);
  if (!body) return base::Fail(base::Errorf("fetch models: read response: %w", body.error()));
  if ((*resp)->Status != 200) {
    return base::Fail(
        base::Sprintf("fetch models: status %d: %s", (*resp)->Status, base::strings::TrimSpace(*body)));
  }
  auto doc = base::json::Parse(*body);
  if (!doc) return base::Fail(base::Errorf("fetch models: decode response: %w", doc.error()));
  // A reply of another shape (a list where the object belongs, ids that are numbers) is a
  // decoding failure, not an empty list; null stands for an absent value.
  auto malformed = [](const char* what) {
    return base::Fail(base::Errorf("fetch models: decode response: %w", base::Error(what)));
  };
  std::vector<std::string> ids;
  // A null document or a null or absent "data" gives an empty list. Null entries and null or
  // absent ids are skipped, and empty ids are dropped. Any other shape fails to decode.
  if (!doc->is_object() && !doc->is_null()) return malformed("reply is not an object");
  if (doc->is_object()) {
    auto it = doc->find("data");
    if (it != doc->end() && !it->is_null()) {
      if (!it->is_array()) return malformed("data is not a list");
      for (const auto& m : *it) {
        if (m.is_null()) continue;
        if (!m.is_object()) return malformed("a model entry is not an object");
        auto id = m.find("id");
        if (id == m.end() || id->is_null()) continue;
        if (!id->is_string()) return malformed("a model id is not a string");
        if (!id->get_ref<const std::string&>().empty()) ids.push_back(id->get<std::string>());
      }
    }
  }
  // Sorted by std::string ordering, with duplicates kept. The ids b, "", a, b give a, b, b.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace penlark::provider::openai
