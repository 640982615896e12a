/*
 * Tests Client against a node peer that answers each method with a canned result from a JSON map
 * and reports every message it receives on standard error. Canned starts that peer, collects its
 * standard error under a mutex, and Last polls the collected lines for a given method. The cases
 * cover handshake flags and parameters, tool naming, ordering, schema and read-only rules, how
 * call arguments are forwarded or refused, decoding of tool errors, and the joining of prompt and
 * resource text.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "plugin/internal.h"
#include "plugin/peers_test.h"

namespace penlark::plugin {
namespace {

namespace json = base::json;
const base::Context kBg = base::Context::Background();

// A client of the canned peer; the messages it received are collected from its standard error.
struct Canned {
  std::shared_ptr<Client> C;
  // Held by shared pointers so the standard-error callback shares ownership of the buffer and lock
  // instead of pointing into this struct.
  std::shared_ptr<std::string> Seen = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> Mu = std::make_shared<std::mutex>();

  explicit Canned(const std::string& results, std::set<std::string> read_only = {}) {
    // The whole result map goes to the peer as its single argument.
    Spec s = testing::NodeSpec("canned", "mcp/canned_stdio.mjs", {results});
    s.ReadOnlyToolNames = std::move(read_only);
    s.Stderr = [seen = Seen, mu = Mu](std::string_view chunk) {
      std::lock_guard lk(*mu);
      seen->append(chunk);
    };
    auto c = Client::Start(kBg, kBg, s);
    // A failed start is recorded here and leaves C null; each test then asserts on p.C.
    EXPECT_TRUE(c) << c.error().Message();
    if (c) C = *c;
  }
  ~Canned() {
    if (C) C->Close();
  }
  // The last message received with that method once at least `count` of them arrived (standard
  // error reaches the test on its own task, so a message may lag behind the reply).
  json::Value Last(const std::string& method, size_t count = 1) {
    // Polls up to 500 times, 10 ms apart (about five seconds), re-reading the whole buffer each
    // time. Only newline-terminated lines are parsed. After the timeout it returns null.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(*Mu);
        json::Value found;
        size_t seen = 0;
        size_t start = 0;
        while (start < Seen->size()) {
          size_t end = Seen->find('\n', start);
          if (end == std::string::npos) break;
          auto v = json::Parse(std::string_view(*Seen).substr(start, end - start));
          if (v && v->value("method", "") == method) {
            found = *v;
            ++seen;
          }
          start = end + 1;
        }
        if (seen >= count) return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
};

TEST(Client, HandshakeCapabilities) {
  struct Case {
    const char* Init;
    bool Prompts, Resources;
  };
  // A null "prompts" still counts as declared. A string capabilities value is logged and leaves
  // both flags false.
  const std::vector<Case> cases = {
      {R"({"capabilities":{"prompts":null,"resources":{}}})", true, true},
      {R"({"capabilities":{"tools":{}}})", false, false},
      {R"({})", false, false},
      {R"({"capabilities":"odd"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Init);
    Canned p(std::string(R"({"initialize":)") + c.Init + "}");
    ASSERT_TRUE(p.C);
    EXPECT_EQ(p.C->HasPrompts(), c.Prompts);
    EXPECT_EQ(p.C->HasResources(), c.Resources);
  }
  // A fresh peer, so the initialize message checked here is the only one it received.
  Canned p(R"({"initialize":{}})");
  auto init = p.Last("initialize");
  EXPECT_EQ(init["params"], json::Value::parse(
                                R"({"capabilities":{},"clientInfo":{"name":"penlark","version":"dev"},"protocolVersion":"2024-11-05"})"));
  EXPECT_EQ(p.Last("notifications/initialized")["params"], json::Value::object());
}

TEST(Client, ToolsAndCalls) {
  Canned p(R"({"initialize":{},
    "tools/list":{"tools":[
      {"name":"zeta","description":"last","annotations":{"readOnlyHint":false}},
      {"name":"read.file","description":"reads","inputSchema":{"type":"object","required":["b","a"]},
       "annotations":{"readOnlyHint":true}},
      {"name":"plain"}]},
    "tools/call":{"content":[{"type":"text","text":"one "},{"type":"image","data":"AAA="},{"type":"text","text":"two"}],
                  "isError":false}})",
           {"zeta"});
  ASSERT_TRUE(p.C);
  auto tools = p.C->ListTools(kBg);
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 3u);
  // The order follows the public names; "read.file" gets a hash suffix because its '.' was
  // rewritten.
  EXPECT_EQ((*tools)[0]->Name(), "mcp__canned__plain");
  EXPECT_EQ((*tools)[1]->Name(), "mcp__canned__read_file_2d6f04");
  EXPECT_EQ((*tools)[2]->Name(), "mcp__canned__zeta");
  EXPECT_EQ((*tools)[0]->Schema(), R"({"type":"object"})");
  // Canonicalization sorted the required list from ["b","a"].
  EXPECT_EQ((*tools)[1]->Schema(), R"({"required":["a","b"],"type":"object"})");
  EXPECT_FALSE((*tools)[0]->ReadOnly());
  EXPECT_TRUE((*tools)[1]->ReadOnly());
  EXPECT_TRUE((*tools)[2]->ReadOnly());  // configured read-only, whatever the hint says
  auto infos = p.C->Tools();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].Name, "plain");
  EXPECT_EQ(infos[1].Name, "read.file");

  // Empty args go out as null arguments. The image item is dropped and the two texts are joined as
  // is: "one " + "two".
  auto out = (*tools)[1]->Execute(kBg, "");
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Output, "one two");
  auto call = p.Last("tools/call");
  EXPECT_EQ(call["params"], json::Value::parse(R"({"arguments":null,"name":"read.file"})"));
  (*tools)[1]->Execute(kBg, R"({"x":1})");
  EXPECT_EQ(p.Last("tools/call", 2)["params"]["arguments"], json::Value::parse(R"({"x":1})"));
  auto bad = (*tools)[1]->Execute(kBg, "[1]");
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(bad.Err->Message().starts_with("invalid args: "));

  // Line breaks between the model's tokens and separators inside its strings reach the server as
  // one request line (the peer reads lines as node does, a lone CR ending one too); arguments
  // with a raw NUL or a break outside a string are refused before anything is sent.
  const std::string args = "{\"a\":\r\n\"x\\n\\r\\u0000\xE2\x80\xA8\xE2\x80\xA9y\",\r\"b\":\n[1,\r2]}";
  auto sent = (*tools)[1]->Execute(kBg, args);
  ASSERT_FALSE(sent.Err) << sent.Err->Message();
  EXPECT_EQ(p.Last("tools/call", 3)["params"]["arguments"], json::Value::parse(args));
  // The explicit length keeps the raw NUL byte inside the first string literal.
  for (const std::string& broken : {std::string("{\"a\":\"x\0y\"}", 11), std::string("{\"a\":1\xE2\x80\xA8}")}) {
    auto refused = (*tools)[1]->Execute(kBg, broken);
    ASSERT_TRUE(refused.Err);
    EXPECT_TRUE(refused.Err->Message().starts_with("invalid args: "));
  }
}

TEST(Client, ToolErrorsAndUndecodableAnswers) {
  struct Case {
    const char* Result;
    std::string Out, Err;
  };
  // A flagged error returns output and error together; "content" that is not a list fails the
  // decode.
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"it failed"}],"isError":true})", "it failed",
       "plugin tool reported error: it failed"},
      {R"({"content":"nope"})", "", "decode tool result: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Result);
    Canned p(std::string(R"({"initialize":{},"tools/list":{"tools":[{"name":"t"}]},"tools/call":)") + c.Result + "}");
    auto tools = p.C->ListTools(kBg);
    ASSERT_TRUE(tools);
    auto r = (*tools)[0]->Execute(kBg, "{}");
    EXPECT_EQ(r.Output, c.Out);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->Message().starts_with(c.Err)) << r.Err->Message();
  }
  // "tools" as an object fails the whole listing, and the error carries the server and method.
  Canned bad_list(R"({"initialize":{},"tools/list":{"tools":{}}})");
  auto l = bad_list.C->ListTools(kBg);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with(R"(plugin "canned": decode tools/list: )")) << l.error().Message();
  // This peer has no tools/call result, so the rpc error reaches Execute's caller unchanged.
  Canned rpc(R"({"initialize":{},"tools/list":{"tools":[{"name":"t"}]}})");
  auto r = (*rpc.C->ListTools(kBg))[0]->Execute(kBg, "{}");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), R"(plugin "canned": rpc error -32601: no tools/call)");
}

TEST(Client, PromptsAndResources) {
  Canned p(R"({"initialize":{"capabilities":{"prompts":{},"resources":{}}},
    "prompts/list":{"prompts":[{"name":"my prompt","description":"d","arguments":[{"name":"who","required":true}]}]},
    "prompts/get":{"messages":[
      {"role":"user","content":{"type":"text","text":"first"}},
      {"role":"user","content":{"type":"image","data":"AA=="}},
      {"role":"assistant","content":{"type":"text","text":""}},
      {"role":"user","content":{"type":"text","text":"second"}}]},
    "resources/list":{"resources":[{"uri":"file:///a","name":"a","mimeType":"text/plain"}]},
    "resources/read":{"contents":[
      {"uri":"file:///a","text":"one"},{"uri":"file:///a"},{"uri":"file:///a","text":"two"},
      {"uri":"file:///b","mimeType":"image/png","blob":"QUJD"}]}})");
  ASSERT_TRUE(p.C);
  auto prompts = p.C->ListPrompts(kBg);
  ASSERT_TRUE(prompts) << prompts.error().Message();
  ASSERT_EQ(prompts->size(), 1u);
  const Prompt& pr = (*prompts)[0];
  // "my_prompt_" is 10 characters long, so substr(10) is the 6-digit hash suffix.
  EXPECT_EQ(pr.Name, "mcp__canned__my_prompt_" + NormalizeName("my prompt").substr(10));
  EXPECT_EQ(pr.Server, "canned");
  EXPECT_EQ(pr.Raw, "my prompt");
  ASSERT_EQ(pr.Args.size(), 1u);
  EXPECT_TRUE(pr.Args[0].Required);
  auto text = pr.Get(kBg, {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "first\n\nsecond");
  // No arguments member is sent when the map is empty.
  EXPECT_EQ(p.Last("prompts/get")["params"], json::Value::parse(R"({"name":"my prompt"})"));
  ASSERT_TRUE(pr.Get(kBg, {{"who", "me"}}));
  EXPECT_EQ(p.Last("prompts/get", 2)["params"],
            json::Value::parse(R"({"arguments":{"who":"me"},"name":"my prompt"})"));

  auto res = p.C->ListResources(kBg);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].Server, "canned");
  EXPECT_EQ((*res)[0].MimeType, "text/plain");
  auto body = p.C->ReadResource(kBg, "file:///a");
  ASSERT_TRUE(body);
  // The item with neither text nor blob still adds its separator, which gives the four newlines
  // between "one" and "two".
  EXPECT_EQ(*body, "one\n\n\n\ntwo\n\n[binary resource file:///b, image/png — 4 base64 bytes omitted]");
  EXPECT_EQ(p.Last("resources/read")["params"], json::Value::parse(R"({"uri":"file:///a"})"));
}

}  // namespace
}  // namespace penlark::plugin
