// The wire object of every event kind: which members appear, which are left out, and the cost.
#include "serve/wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "provider/pricing.h"
#include "provider/provider.h"

namespace penlark::serve {
namespace {

using event::Event;
using event::Kind;

// Builds an event with only kind, text and reasoning set; every other field keeps its default,
// which is what the "empty" rows check.
Event of(Kind k, std::string text = "", std::string reasoning = "") {
  Event e;
  e.Kind = k;
  e.Text = std::move(text);
  e.Reasoning = std::move(reasoning);
  return e;
}

// Only the token counts reach the wire; FinishReason is set but never appears in any expected
// object.
std::shared_ptr<const provider::Usage> usage() {
  return std::make_shared<provider::Usage>(provider::Usage{.PromptTokens = 30,
                                                           .CompletionTokens = 5,
                                                           .TotalTokens = 35,
                                                           .CacheHitTokens = 10,
                                                           .CacheMissTokens = 20,
                                                           .ReasoningTokens = 0,
                                                           .FinishReason = "stop"});
}

// The rates stay fixed and only the currency varies, so every priced row expects the same cost of
// 0.00007 and differs only in currency and costUsd.
std::shared_ptr<const provider::Pricing> pricing(std::string currency) {
  return std::make_shared<provider::Pricing>(
      provider::Pricing{.CacheHit = 1, .Input = 2, .Output = 4, .Currency = std::move(currency)});
}

TEST(ToWireTest, EveryKind) {
  struct Row {
    std::string Name;
    Event E;
    std::string Want;
  };
  Event notice_warn = of(Kind::Notice, "careful");
  notice_warn.Level = event::Level::Warn;
  Event notice_other = of(Kind::Notice, "fyi");
  // Level 7 is outside the enum and exercises the non-Warn branch, which must still produce
  // "info".
  notice_other.Level = static_cast<event::Level>(7);
  Event tool = of(Kind::ToolResult);
  // Err is empty and FileDiff is set, and the expected object has neither, while readOnly false is
  // still present.
  tool.Tool = event::Tool{.ID = "c1",
                          .Name = "read_file",
                          .Args = R"({"path":"a"})",
                          .Output = "x",
                          .Err = "",
                          .ReadOnly = false,
                          .Truncated = true,
                          .Partial = false,
                          .ParentID = "p1",
                          .FileDiff = {.Diff = "-a\n+b\n", .Added = 1, .Removed = 1}};
  // Only name and partial are set, so id, args, output, err and parentId must all be absent.
  Event dispatch = of(Kind::ToolDispatch);
  dispatch.Tool.Name = "bash";
  dispatch.Tool.Partial = true;
  Event progress = of(Kind::ToolProgress);
  progress.Tool = event::Tool{.ID = "c2", .Name = "bash", .Output = "line\n", .ReadOnly = true};
  // Has no Usage pointer, so toWire writes no usage member at all.
  Event bare_usage = of(Kind::Usage);
  Event usage_no_price = of(Kind::Usage);
  usage_no_price.Usage = usage();
  usage_no_price.SessionHit = 100;
  usage_no_price.SessionMiss = 200;
  // The copies share the Usage and session counts and differ only in pricing.
  Event usage_cny = usage_no_price;
  // Per the expectation, an empty currency yields the symbol "¥" from Symbol(), and IsUSD gives no
  // costUsd.
  usage_cny.Pricing = pricing("");
  Event usage_usd = usage_no_price;
  usage_usd.Pricing = pricing("USD");
  Event usage_dollar = usage_no_price;
  usage_dollar.Pricing = pricing("$");
  Event usage_free = usage_no_price;
  // A default Pricing has zero rates, so cost is zero. Both cost and costUsd are left out, yet
  // "currency":"usd" remains.
  usage_free.Pricing = std::make_shared<provider::Pricing>(provider::Pricing{.Currency = "usd"});
  Event usage_diag = of(Kind::Usage);
  // All the other counts are zero and are still written; reasoningTokens 3 appears because it is
  // non-zero, and cacheDiagnostics sits between it and the session counts.
  usage_diag.Usage = std::make_shared<provider::Usage>(provider::Usage{.ReasoningTokens = 3});
  usage_diag.CacheDiagnostics = std::make_shared<event::CacheDiagnostics>(event::CacheDiagnostics{
      .PrefixHash = "ph", .PrefixChanged = true, .PrefixChangeReasons = {"tools"}, .SystemHash = "sh",
      .ToolsHash = "th", .LogRewriteVersion = 2, .ToolSchemaTokens = 9, .CacheMissTokens = 1, .CacheHitTokens = 0});
  Event approval = of(Kind::ApprovalRequest);
  // The subject is written directly rather than through putString, so an empty subject stays in
  // the object.
  approval.Approval = event::Approval{.ID = "a1", .Tool = "bash", .Subject = ""};
  Event read_approval = of(Kind::ApprovalRequest);
  read_approval.Approval = event::Approval{
      .ID = "a2", .Tool = "bash", .Subject = "/etc/x", .Call = "cat /etc/x", .Reason = "reads /etc/x, outside the project"};
  Event ask = of(Kind::AskRequest);
  // The empty header and A's empty description must vanish, and multi true must appear.
  ask.Ask = event::Ask{.ID = "q",
                       .Questions = {{.ID = "q1",
                                      .Header = "",
                                      .Prompt = "Which?",
                                      .Options = {{.Label = "A", .Description = ""}, {.Label = "B", .Description = "b"}},
                                      .Multi = true}}};
  Event done_ok = of(Kind::TurnDone);
  Event done_err = of(Kind::TurnDone);
  done_err.Err = base::Error("boom");
  Event compact = of(Kind::CompactionDone);
  compact.Compaction = event::Compaction{.Trigger = "manual", .Messages = 12, .Summary = "", .Archive = "/a"};
  Event compact_started = of(Kind::CompactionStarted);
  // The expectations show McpReady, and ProviderRetry without text, mapping to an empty wire name.
  Event mcp = of(Kind::McpReady, "2 servers");
  Event retry = of(Kind::ProviderRetry);
  retry.RetryAttempt = 1;
  // Carries text, so it takes toWire's early branch and becomes a warn notice whose text is kept
  // verbatim.
  Event said_retry = of(Kind::ProviderRetry, "retrying the model request (1/10) in 500ms: m: HTTP 503");
  said_retry.RetryAttempt = 1;

  const Row rows[] = {
      {"turn started, empty", of(Kind::TurnStarted), R"({"kind":"turn_started"})"},
      {"reasoning", of(Kind::Reasoning, "", "hm"), R"({"kind":"reasoning","reasoning":"hm"})"},
      {"text has no level", of(Kind::Text, "hi"), R"({"kind":"text","text":"hi"})"},
      {"message", of(Kind::Message, "all", "why"), R"({"kind":"message","text":"all","reasoning":"why"})"},
      {"phase", of(Kind::Phase, "Plan"), R"({"kind":"phase","text":"Plan"})"},
      {"notice warn", notice_warn, R"({"kind":"notice","text":"careful","level":"warn"})"},
      {"notice of another level", notice_other, R"({"kind":"notice","text":"fyi","level":"info"})"},
      {"tool result: readOnly false kept, diff left out", tool,
       R"({"kind":"tool_result","tool":{"id":"c1","name":"read_file","args":"{\"path\":\"a\"}","output":"x",)"
       R"("readOnly":false,"truncated":true,"parentId":"p1"}})"},
      {"tool dispatch, partial", dispatch,
       R"({"kind":"tool_dispatch","tool":{"name":"bash","readOnly":false,"partial":true}})"},
      {"tool progress", progress,
       R"({"kind":"tool_progress","tool":{"id":"c2","name":"bash","output":"line\n","readOnly":true}})"},
      {"usage without usage", bare_usage, R"({"kind":"usage"})"},
      {"usage without pricing", usage_no_price,
       R"({"kind":"usage","usage":{"promptTokens":30,"completionTokens":5,"totalTokens":35,"cacheHitTokens":10,)"
       R"("cacheMissTokens":20,"sessionCacheHitTokens":100,"sessionCacheMissTokens":200}})"},
      {"empty currency is yuan, no costUsd", usage_cny,
       R"({"kind":"usage","usage":{"promptTokens":30,"completionTokens":5,"totalTokens":35,"cacheHitTokens":10,)"
       R"("cacheMissTokens":20,"sessionCacheHitTokens":100,"sessionCacheMissTokens":200,"cost":0.00007,"currency":"¥"}})"},
      {"dollar pricing gives costUsd", usage_usd,
       R"({"kind":"usage","usage":{"promptTokens":30,"completionTokens":5,"totalTokens":35,"cacheHitTokens":10,)"
       R"("cacheMissTokens":20,"sessionCacheHitTokens":100,"sessionCacheMissTokens":200,"cost":0.00007,"currency":"USD",)"
       R"("costUsd":0.00007}})"},
      {"dollar sign", usage_dollar,
       R"({"kind":"usage","usage":{"promptTokens":30,"completionTokens":5,"totalTokens":35,"cacheHitTokens":10,)"
       R"("cacheMissTokens":20,"sessionCacheHitTokens":100,"sessionCacheMissTokens":200,"cost":0.00007,"currency":"$",)"
       R"("costUsd":0.00007}})"},
      {"zero cost", usage_free,
       R"({"kind":"usage","usage":{"promptTokens":30,"completionTokens":5,"totalTokens":35,"cacheHitTokens":10,)"
       R"("cacheMissTokens":20,"sessionCacheHitTokens":100,"sessionCacheMissTokens":200,"currency":"usd"}})"},
      {"diagnostics and reasoning tokens", usage_diag,
       R"({"kind":"usage","usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cacheHitTokens":0,)"
       R"("cacheMissTokens":0,"reasoningTokens":3,"cacheDiagnostics":{"prefixHash":"ph","prefixChanged":true,)"
       R"("prefixChangeReasons":["tools"],"systemHash":"sh","toolsHash":"th","logRewriteVersion":2,)"
       R"("toolSchemaTokens":9,"cacheMissTokens":1,"cacheHitTokens":0},"sessionCacheHitTokens":0,)"
       R"("sessionCacheMissTokens":0}})"},
      {"approval keeps an empty subject", approval,
       R"({"kind":"approval_request","approval":{"id":"a1","tool":"bash","subject":""}})"},
      {"an approval of a read: the line and why", read_approval,
       R"({"kind":"approval_request","approval":{"id":"a2","tool":"bash","subject":"/etc/x","call":"cat /etc/x",)"
       R"("reason":"reads /etc/x, outside the project"}})"},
      {"ask", ask,
       R"({"kind":"ask_request","ask":{"id":"q","questions":[{"id":"q1","prompt":"Which?","options":[{"label":"A"},)"
       R"({"label":"B","description":"b"}],"multi":true}]}})"},
      {"turn done", done_ok, R"({"kind":"turn_done"})"},
      {"turn done with error", done_err, R"({"kind":"turn_done","err":"boom"})"},
      {"compaction", compact,
       R"({"kind":"compaction_done","compaction":{"trigger":"manual","messages":12,"archive":"/a"}})"},
      {"compaction started", compact_started, R"({"kind":"compaction_started","compaction":{}})"},
      {"mcp ready has no name", mcp, R"({"kind":"","text":"2 servers"})"},
      {"provider retry has no name", retry, R"({"kind":""})"},
      {"a retry with its text is a warning", said_retry,
       R"({"kind":"notice","text":"retrying the model request (1/10) in 500ms: m: HTTP 503","level":"warn"})"},
  };
  // Options turn off indentation and HTML escaping and keep insertion order, so the expected
  // strings must match member order exactly.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(base::json::Marshal(toWire(r.E), {.Indent = "", .Prefix = "", .SortKeys = false, .EscapeHtml = false}), r.Want);
  }
}

// Whatever the model writes, the wire payload stays one line of JSON: the event stream frames
// each payload as a single data line.
TEST(ToWireTest, PayloadIsOneLine) {
  // The text holds LF, CRLF, U+2028 and "</script>". Marshal with default options must emit none
  // of the raw breaks or that tag in its output.
  Event e = of(Kind::Text, "a\nb\r\nc\u2028d</script>");
  const std::string s = base::json::Marshal(toWire(e));
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  EXPECT_EQ(s.find("</script>"), std::string::npos);
}

// The events a reader parses from a stream as the event-stream rules read it: lines end at LF,
// CR or CRLF; "data:" lines (one leading space dropped) gather, a blank line ends the event.
std::vector<std::string> readEvents(std::string_view stream) {
  // Each data line is appended with a trailing line feed. The flag any records whether the current
  // event has data, so a blank line with no data before it yields no event.
  std::vector<std::string> events;
  std::string data;
  bool any = false;
  for (size_t start = 0; start < stream.size();) {
    size_t end = stream.find_first_of("\r\n", start);
    // A line without a terminator is not read, just as a reader waiting for more bytes would not
    // read it.
    if (end == std::string_view::npos) break;  // an unfinished line is not read
    std::string_view line = stream.substr(start, end - start);
    start = end + (stream.substr(end, 2) == "\r\n" ? 2 : 1);
    if (line.empty()) {
      // Drops the line feed after the last data line. For example, "data: a\ndata: b\n\n" gathers
      // "a\nb\n", which is returned as "a\nb".
      if (any) events.push_back(data.substr(0, data.size() - 1));
      data.clear();
      any = false;
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      // Only one leading space is removed, so further spaces belong to the data.
      if (line.starts_with(" ")) line.remove_prefix(1);
      data.append(line);
      data += '\n';
      any = true;
    }
  }
  return events;
}

// Each frame is one event holding the payload, whatever breaks the payload holds.
TEST(EventFrameTest, OnePayloadOneEvent) {
  struct Case {
    std::string Payload, Want;
  };
  // The forged case shows that blank lines and "data:" text inside a payload stay within one
  // event: every line gets its own "data: " prefix, so none becomes an empty line. NUL, U+2028 and
  // U+2029 are not breaks and pass through unchanged.
  const std::vector<Case> cases = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"a\nb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\n\ndata: {\"forged\":1}\n\nb", "a\n\ndata: {\"forged\":1}\n\nb"},
      {"tail\n", "tail\n"},
      {std::string("x\0y", 3) + "\xE2\x80\xA8\xE2\x80\xA9z", std::string("x\0y", 3) + "\xE2\x80\xA8\xE2\x80\xA9z"},
  };
  std::string stream;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Payload);
    // Each frame is checked alone and also appended to one stream, so that frames can be checked
    // to stay apart when they are concatenated.
    EXPECT_EQ(readEvents(EventFrame(c.Payload)), std::vector<std::string>{c.Want});
    stream += EventFrame(c.Payload);
    want.push_back(c.Want);
  }
  EXPECT_EQ(readEvents(stream), want);
  // What the broadcaster sends is one line of JSON, so its frame is one data line.
  const std::string payload = base::json::Marshal(toWire(of(Kind::Text, "a\nb\r\nc\rd\u2028e\u2029" + std::string(1, '\0'))));
  // A marshalled payload has no raw CR or LF, so its frame is exactly one data line and the blank
  // line.
  EXPECT_EQ(EventFrame(payload), "data: " + payload + "\n\n");
}

TEST(ToWireTest, Currencies) {
  for (auto [c, usd] : std::initializer_list<std::pair<const char*, bool>>{
           {"usd", true}, {"USD", true}, {"$", true}, {" Usd ", true}, {"", false}, {"cny", false}, {"dollar", false}}) {
    EXPECT_EQ(IsUSD(c), usd) << c;
  }
}

}  // namespace
}  // namespace penlark::serve
