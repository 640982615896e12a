/*
 * Tests the language-server manager from both ends: the pure helpers (spec tables, column
 * location, answer parsing and text formatting) directly, and the manager itself through the
 * model-facing tools that Tools builds over it. The manager cases run a scripted server from
 * testing::FakeServerPath under the "fake" row, steered by FAKE_* environment variables. That
 * server writes a log file that the checks read back, both for launches and for the protocol
 * messages it received. The pure tests need no server; the ManagerTest cases each build a fresh
 * manager over a temporary workspace.
 */
#include "lsp/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/env.h"
#include "lsp/test_util.h"
#include "lsp/tools.h"
#include "tests/support/temp_dir.h"

namespace penlark::lsp {
namespace {

using base::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SpecsTest, BuiltInTable) {
  const SpecTable t = DefaultSpecs();
  // Fixes the row count, so adding or dropping a built-in language must update this number.
  EXPECT_EQ(t.size(), 15u);
  std::set<std::string> seen;
  for (const auto& [key, row] : t) {
    EXPECT_FALSE(row.Command.empty()) << key;
    EXPECT_FALSE(row.InstallHint.empty()) << key;
    EXPECT_TRUE(row.Env.empty()) << key;
    for (const auto& ext : row.Extensions) {
      EXPECT_TRUE(ext.starts_with('.')) << key;
      // An extension may appear in only one row; a second row claiming it trips the insert, which
      // returns false for a key already in the set.
      EXPECT_TRUE(seen.insert(ext).second) << ext << " in two rows";
    }
  }
  // Hint texts are compared whole because they are shown verbatim in the not-installed error that
  // MissingServerIsLookedUpAgain expects.
  EXPECT_EQ(t.at("go").InstallHint, "go install golang.org/x/tools/gopls@latest");
  EXPECT_EQ(t.at("swift").InstallHint, "ships with the Swift toolchain (https://www.swift.org/download/)");
  EXPECT_EQ(t.at("bash").LanguageID, "shellscript");
  EXPECT_EQ(t.at("python").Args, std::vector<std::string>{"--stdio"});
}

TEST(SpecsTest, ConfiguredRowsOverlayBuiltInOnes) {
  config::LSPConfig cfg;
  cfg.Servers["python"].Command = "/opt/pyright/bin/pyright-langserver";
  cfg.Servers["python"].Env = config::StringMap{{"NODE_OPTIONS", "--max-old-space-size=512"}};
  cfg.Servers["nim"].Command = "nimlsp";
  cfg.Servers["nim"].Extensions = std::vector<std::string>{".nim"};
  // The python row gets only Command and Env from the config, so every other field must survive
  // from the built-in row. The nim key is new, so it becomes a row of its own.
  const SpecTable t = OverlaySpecs(DefaultSpecs(), cfg);
  const ServerSpec& py = t.at("python");
  EXPECT_EQ(py.Command, "/opt/pyright/bin/pyright-langserver");
  EXPECT_EQ(py.Args, std::vector<std::string>{"--stdio"});  // unset fields stay
  EXPECT_EQ(py.LanguageID, "python");
  EXPECT_EQ(py.Extensions, (std::vector<std::string>{".py", ".pyi"}));
  EXPECT_EQ(py.Env.at("NODE_OPTIONS"), "--max-old-space-size=512");
  EXPECT_EQ(t.at("nim").LanguageID, "nim");  // an empty language id becomes the key
  // A key absent from the config comes through equal field by field, using the defaulted
  // operator== on ServerSpec.
  EXPECT_EQ(t.at("go"), DefaultSpecs().at("go"));
}

// A configured empty list or table clears the built-in one; only an absent one keeps it.
TEST(SpecsTest, ConfiguredEmptyListsReplaceBuiltInOnes) {
  config::LSPConfig cfg;
  cfg.Servers["typescript"].Args = std::vector<std::string>{};
  cfg.Servers["typescript"].Env = config::StringMap{};
  cfg.Servers["bash"].Extensions = std::vector<std::string>{};
  const SpecTable t = OverlaySpecs(DefaultSpecs(), cfg);
  const ServerSpec& ts = t.at("typescript");
  EXPECT_TRUE(ts.Args.empty());
  EXPECT_TRUE(ts.Env.empty());
  // Extensions was never set for typescript, so it keeps the built-in list even though its other
  // lists were cleared.
  EXPECT_EQ(ts.Extensions, DefaultSpecs().at("typescript").Extensions);
  EXPECT_TRUE(t.at("bash").Extensions.empty());
  // Clearing bash's Extensions leaves its Args alone, so each field is overlaid on its own.
  EXPECT_EQ(t.at("bash").Args, std::vector<std::string>{"start"});
}

TEST(LocateTest, Cases) {
  struct Case {
    std::string Text;
    int64_t Line;
    std::string Symbol;
    int64_t Utf16;  // -1: an error
    int64_t Utf8;
    std::string Err;
  } cases[] = {
      {"FooBar Foo\n", 1, "Foo", 0, 0, ""},
      {"a\n\xC2\xABx\xC2\xBB = y\n", 2, "y", 6, 8, ""},
      {"\xF0\x9D\x92\xB3 = y", 1, "y", 5, 7, ""},  // outside the BMP: 2 units, 4 bytes
      {"\xFF y", 1, "y", 2, 2, ""},                 // a stray byte counts one unit
      {"x\r\ny\r\n", 2, "y", 0, 0, ""},
      {"ab\r\n", 1, "b\r", -1, -1, R"(symbol "b\r" not found on line 1)"},
      {"a\nb\n", 0, "a", -1, -1, "line 0 out of range (file has 3 lines)"},
      {"a\nb\n", 3, "a", -1, -1, R"(symbol "a" not found on line 3)"},
      {"a\nb\n", 4, "a", -1, -1, "line 4 out of range (file has 3 lines)"},
      {"a\nb", 3, "a", -1, -1, "line 3 out of range (file has 2 lines)"},
      {"abc", 1, "C", -1, -1, R"(symbol "C" not found on line 1)"},
  };
  for (const auto& c : cases) {
    // Error cases carry -1 in both columns, but those columns are never read. Only the message is
    // compared, and it is the same whatever the encoding.
    for (auto [enc, want] : {std::pair{"utf-16", c.Utf16}, std::pair{"utf-8", c.Utf8}, std::pair{"", c.Utf16}}) {
      auto p = Locate(c.Text, c.Line, c.Symbol, enc);
      if (c.Err.empty()) {
        ASSERT_TRUE(p) << c.Text << ": " << p.error().Message();
        // The returned line is 0-based: the protocol form of the 1-based line that was asked for.
        EXPECT_EQ(p->Line, c.Line - 1);
        EXPECT_EQ(p->Character, want) << c.Text << " " << enc;
      } else {
        ASSERT_FALSE(p) << c.Text;
        EXPECT_EQ(p.error().Message(), c.Err);
      }
    }
  }
}

TEST(AnswersTest, ParseLocations) {
  struct Case {
    std::string Result;
    std::vector<std::string> URIs;
  } cases[] = {
      {"", {}},
      {" null ", {}},
      {"[]", {}},
      {R"({"uri":"file:///a","range":{"start":{"line":1,"character":0}}})", {"file:///a"}},
      {R"({"range":{}})", {}},
      {R"([{"uri":"file:///a"},{"uri":"file:///b"}])", {"file:///a", "file:///b"}},
      {R"([{"targetUri":"file:///t","targetRange":{"start":{"line":4}}},{"targetUri":""}])", {"file:///t"}},
      {R"([{"uri":5}])", {}},
      {R"("text")", {}},
  };
  // The cases show what ParseLocations drops. A location without a uri, a link with an empty
  // targetUri and a non-string uri are all skipped, and a JSON null, an empty text or a bare
  // string give no locations at all.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : ParseLocations(c.Result)) got.push_back(l.URI);
    EXPECT_EQ(got, c.URIs) << c.Result;
  }
  auto links = ParseLocations(R"([{"targetUri":"file:///t","targetRange":{"start":{"line":4,"character":2}}}])");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Range.Start.Line, 4);
}

TEST(AnswersTest, HoverShapes) {
  struct Case {
    std::string Contents;
    std::string Text;
  } cases[] = {
      {"null", ""},
      {R"("plain")", "plain"},
      {R"({"kind":"markdown","value":"**int** x"})", "**int** x"},
      {R"(["one",{"language":"cpp","value":"int x"}])", "one\nint x"},
      {R"(["",{"value":""},"b"])", "b"},
      {"42", ""},
      {R"({"kind":"plaintext"})", ""},
  };
  // Empty strings and empty values are skipped before joining, so ["",{"value":""},"b"] gives "b"
  // with no leading line feeds. A number, or an object without a value, gives empty text.
  for (const auto& c : cases) EXPECT_EQ(MarkedToText(c.Contents), c.Text) << c.Contents;
}

TEST(AnswersTest, DiagnosticLines) {
  auto diag = [](int64_t line, int64_t ch, int64_t sev, std::string msg, std::string src) {
    Diagnostic d;
    d.Range.Start = {line, ch};
    d.Severity = sev;
    d.Message = std::move(msg);
    d.Source = std::move(src);
    return d;
  };
  EXPECT_EQ(FormatDiagnostics({}, "a.go"), "no diagnostics for a.go");
  EXPECT_EQ(FormatDiagnostics({diag(3, 1, 0, "  shadowed\n", "vet"), diag(0, 0, 2, "unused", ""),
                               diag(9, 4, 3, "i", "x"), diag(1, 1, 4, "h", ""), diag(1, 1, 7, "odd", "")},
                              "pkg/a.go"),
            "5 diagnostic(s) in pkg/a.go:\n"
            "4:2 error [vet] shadowed\n"
            "1:1 warning unused\n"
            "10:5 info [x] i\n"
            "2:2 hint h\n"
            "2:2 error odd");
}

// A manager over the scripted server, which serves the "fake" row (".fk" files).
class ManagerTest : public testsupport::TempDirTest {
 protected:
  // The workspace root is ws, with a sub folder so that relative display paths of nested files can
  // be checked.
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(path("ws/sub"));
    root_ = path("ws");
  }
  // FAKE_LOG is always added, so starts() and testing::Logged can read what every server launched
  // here did. Rows in extra sit beside fake and empty, the second of which has an empty command.
  std::shared_ptr<Manager> manager(std::map<std::string, std::string> env, SpecTable extra = {}) {
    env["FAKE_LOG"] = path("log");
    SpecTable t = std::move(extra);
    // Two extensions, one upper case, so a.FK2 in StillIndexing resolves through this row.
    t["fake"] = ServerSpec{testing::FakeServerPath(), {"serve"}, std::move(env), "fake", {".fk", ".FK2"}, "hint"};
    t["empty"] = ServerSpec{"", {}, {}, "empty", {".em"}, ""};
    return std::make_shared<Manager>(root_, std::move(t));
  }
  // Runs a tool by name over a fresh Tools list. An unknown name records a failure and returns an
  // empty result.
  tool::ExecResult call(const std::shared_ptr<Manager>& m, const std::string& name, const std::string& args,
                        const Context& ctx = Context::Background()) {
    for (const auto& t : Tools(m)) {
      if (t->Name() == name) return t->Execute(ctx, args);
    }
    ADD_FAILURE() << name;
    return {};
  }
  // Folds a result into one string so that errors and answers compare in a single EXPECT_EQ.
  std::string text(const tool::ExecResult& r) { return r.Err ? "error: " + r.Err->Message() : r.Output; }
  // Counts log lines reading exactly "start"; the tests use this as the number of server launches.
  size_t starts() {
    size_t n = 0;
    for (const auto& l : testing::LogLines(path("log"))) n += l == "start";
    return n;
  }
  std::string root_;
};

TEST_F(ManagerTest, ToolContract) {
  // The order of names is fixed here, and tools[0] to tools[3] below rely on it.
  auto tools = Tools(manager({}));
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t->Name());
    EXPECT_TRUE(t->ReadOnly());
    EXPECT_TRUE(base::json::Valid(t->Schema()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics"}));
  EXPECT_EQ(tools[0]->Description(),
            "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears on, and the symbol "
            "text itself.");
  EXPECT_EQ(tools[1]->Description(),
            "List every reference to a symbol across the workspace. "
            "Give the file, the 1-based line, and the symbol text.");
  EXPECT_EQ(tools[2]->Description(),
            "Show the type signature and documentation for a symbol. "
            "Give the file, the 1-based line, and the symbol text.");
  EXPECT_EQ(tools[3]->Description(),
            "Report compiler/linter diagnostics (errors, warnings) for a file from its language server. Use after "
            "editing to check the change compiles.");
  auto schema = base::json::Parse(tools[0]->Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], base::json::Value::array({"file", "line", "symbol"}));
  EXPECT_EQ((*schema)["properties"]["file"]["description"],
            "Path to the source file, relative to the workspace root or absolute.");
  EXPECT_EQ((*schema)["properties"]["line"]["type"], "integer");
  EXPECT_EQ((*schema)["properties"]["line"]["description"], "1-based line number the symbol appears on.");
  EXPECT_EQ((*schema)["properties"]["symbol"]["description"],
            "The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column.");
  // The diagnostics schema is compared as exact text, so it requires only file and must serialize
  // in this key order.
  EXPECT_EQ(tools[3]->Schema(),
            R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, )"
            R"(relative to the workspace root or absolute."}},"required":["file"]})");
}

TEST_F(ManagerTest, RefusalsBeforeAnyServerStarts) {
  write("ws/a.fk", "x\n");
  // Both extra rows claim ".dup". The error below names aaa, the key that sorts first in the
  // table.
  auto m = manager({}, {{"aaa", ServerSpec{"penlark-no-such-aaa", {}, {}, "aaa", {".dup"}, "get aaa"}},
                        {"bbb", ServerSpec{"penlark-no-such-bbb", {}, {}, "bbb", {".dup"}, "get bbb"}}});
  struct Case {
    std::string Tool;
    std::string Args;
    std::string Want;
  } cases[] = {
      {"lsp_hover", R"({"file":"README.MD","line":1,"symbol":"x"})", "error: no language server configured for .MD"},
      {"lsp_hover", R"({"file":"Makefile","line":1,"symbol":"x"})", "error: no language server configured for "},
      {"lsp_definition", R"({"file":"a.em","line":1,"symbol":"x"})",
       "error: no language server configured for empty files"},
      {"lsp_definition", R"({"file":"a.dup","line":1,"symbol":"x"})",
       R"(error: language server "penlark-no-such-aaa" not found on PATH. Install it: get aaa)"},
      {"lsp_hover", R"({"file":"a.fk","line":0,"symbol":"x"})", "error: file, line (>=1) and symbol are required"},
      {"lsp_hover", R"({"file":"a.fk","symbol":"x"})", "error: file, line (>=1) and symbol are required"},
      {"lsp_references", R"({"file":"","line":1,"symbol":"x"})", "error: file, line (>=1) and symbol are required"},
      {"lsp_references", R"({"file":"a.fk","line":1,"symbol":""})", "error: file, line (>=1) and symbol are required"},
      {"lsp_diagnostics", R"({})", "error: file is required"},
      {"lsp_diagnostics", R"({"file":"Makefile"})", "error: no language server configured for "},
  };
  // Each refusal comes from extension lookup, argument checks or a PATH lookup. A name with no
  // extension (Makefile) leaves the text after "for " empty, and the empty-command row is refused
  // by its key.
  for (const auto& c : cases) EXPECT_EQ(text(call(m, c.Tool, c.Args)), c.Want) << c.Args;
  // Arguments that are not an object, or that have a field of the wrong JSON type, fail while
  // decoding, before any lookup.
  for (const auto& [tool_name, args] : {std::pair{"lsp_hover", "[1]"}, std::pair{"lsp_hover", R"({"line":"1"})"},
                                        std::pair{"lsp_diagnostics", R"({"file":3})"}}) {
    auto r = call(m, tool_name, args);
    ASSERT_TRUE(r.Err) << args;
    EXPECT_TRUE(r.Err->Message().starts_with("invalid args: ")) << r.Err->Message();
  }
  // None of the refusals above may have launched the scripted server.
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ManagerTest, MissingServerIsLookedUpAgain) {
  // The server is missing from PATH on the first call; once installed, the next call starts it.
  std::filesystem::create_directories(path("bin"));
  const std::string saved_path = base::env::Getenv("PATH");
  // PATH is narrowed to an empty folder so that gopls cannot be found until the symlink below puts
  // the scripted server there.
  base::env::Setenv("PATH", path("bin"));
  write("ws/main.GO", "package main\n");
  SpecTable t = DefaultSpecs();
  t["go"].Args = {"serve"};
  t["go"].Env = {{"FAKE_LOG", path("log")}};
  auto m = std::make_shared<Manager>(root_, t);
  const std::string args = R"({"file":"main.GO","line":1,"symbol":"main"})";
  EXPECT_EQ(text(call(m, "lsp_definition", args)),
            R"(error: language server "gopls" not found on PATH. Install it: go install golang.org/x/tools/gopls@latest)");
  // The second call succeeds, so a failed lookup is not remembered and the command is searched on
  // PATH again. The upper-case .GO extension still reaches the go row.
  std::filesystem::create_symlink(testing::FakeServerPath(), path("bin/gopls"));
  EXPECT_EQ(text(call(m, "lsp_definition", args)), "no definition found");
  base::env::Setenv("PATH", saved_path);
  // The failed first call launched nothing, so the single start belongs to the second call.
  EXPECT_EQ(starts(), 1u);
}

TEST_F(ManagerTest, LinePastTheEndFailsAfterSync) {
  // "one\ntwo" has no trailing line feed, hence 2 lines in the error below.
  write("ws/a.fk", "one\ntwo");
  auto m = manager({});
  EXPECT_EQ(text(call(m, "lsp_hover", R"({"file":"a.fk","line":9,"symbol":"one"})")),
            "error: line 9 out of range (file has 2 lines)");
  EXPECT_EQ(text(call(m, "lsp_hover", R"({"file":"a.fk","line":2,"symbol":"three"})")),
            R"(error: symbol "three" not found on line 2)");
  // Both position errors still launched the server, so the file is opened on the server before the
  // line and symbol are checked.
  EXPECT_EQ(starts(), 1u);
  // A request that reaches the server: once it is answered, the server has read the opening too.
  (void)call(m, "lsp_hover", R"({"file":"a.fk","line":1,"symbol":"one"})");
  EXPECT_EQ(testing::Logged(path("log"), "textDocument/didOpen").size(), 1u);
  // A file that does not exist gives an error; only its "error: " prefix is fixed.
  EXPECT_EQ(text(call(m, "lsp_hover", R"({"file":"missing.fk","line":1,"symbol":"x"})")).find("error: "), 0u);
}

TEST_F(ManagerTest, AnswersAsText) {
  write("ws/a.fk", "int one;\n  one = 2;   \n");
  write("ws/sub/b.fk", "use(one);\n");
  write("elsewhere.fk", "far one\n");
  const std::string a = PathToURI(root_ + "/a.fk");
  const std::string b = PathToURI(root_ + "/sub/b.fk");
  const std::string far = PathToURI(path("elsewhere.fk"));
  // Builds one Location JSON object at a 0-based line, column 0, with an end left at 0:0.
  auto loc = [](const std::string& uri, int line) {
    return R"({"uri":")" + uri + R"(","range":{"start":{"line":)" + std::to_string(line) +
           R"(,"character":0},"end":{"line":0,"character":0}}})";
  };
  // FAKE_REFS, FAKE_DEF and FAKE_HOVER set what the scripted server answers to each request.
  auto m = manager({
      {"FAKE_REFS", "[" + loc(b, 0) + "," + loc(a, 1) + "," + loc(far, 0) + "," + loc(a, 0) + "," + loc(a, 40) + "]"},
      {"FAKE_DEF", loc(a, 0)},
      {"FAKE_HOVER", R"({"contents":["int one",{"language":"cpp","value":"// a counter"}]})"},
  });
  const std::string args = R"({"file":"a.fk","line":2,"symbol":"one"})";
  EXPECT_EQ(text(call(m, "lsp_references", args)),
            // Sorted by URI: the file outside the workspace sorts first here and keeps its absolute path.
            "5 reference(s):\n" + path("elsewhere.fk") +
                ":1  far one\n"
                "a.fk:1  int one;\n"
                "a.fk:2  one = 2;\n"
                "a.fk:41\n"
                "sub/b.fk:1  use(one);");
  EXPECT_EQ(text(call(m, "lsp_definition", args)), "1 definition(s):\na.fk:1  int one;");
  EXPECT_EQ(text(call(m, "lsp_hover", args)), "int one\n// a counter");
  // An absolute path names the same document.
  EXPECT_EQ(text(call(m, "lsp_hover", R"({"file":")" + root_ + R"(/./sub/../a.fk","line":2,"symbol":"one"})")),
            "int one\n// a counter");
  // The position sent: line 2, character 2 (the server named no encoding: UTF-16 units).
  auto hovers = testing::Logged(path("log"), "textDocument/hover");
  ASSERT_FALSE(hovers.empty());
  EXPECT_EQ(base::json::Marshal(hovers[0]["params"]["position"]), R"({"character":2,"line":1})");
  auto refs = testing::Logged(path("log"), "textDocument/references");
  ASSERT_EQ(refs.size(), 1u);
  // References always ask for the declaration too, which is why a.fk:1 appears in the list above.
  EXPECT_EQ(base::json::Marshal(refs[0]["params"]["context"]), R"({"includeDeclaration":true})");
  // One didOpen for all these queries on an unchanged file.
  EXPECT_EQ(testing::Logged(path("log"), "textDocument/didOpen").size(), 1u);
  EXPECT_TRUE(testing::Logged(path("log"), "textDocument/didChange").empty());
}

TEST_F(ManagerTest, ColumnsInTheServersEncoding) {
  // The symbol after a guillemet pair and a character outside the BMP: UTF-16 units unless the
  // server chose byte columns.
  write("ws/a.fk", "\xC2\xABx\xC2\xBB \xF0\x9D\x92\xB3 = y\n");
  struct Case {
    std::string Enc;
    int64_t Character;
  } cases[] = {{"", 9}, {"utf-16", 9}, {"utf-8", 13}};
  // For the UTF-16 column, the guillemet pair, x and the space take 4 units and the character
  // outside the BMP takes 2; then " = " makes 9. In bytes the same span is 2+1+2+1+4+1+1+1 = 13.
  for (const auto& c : cases) {
    // The log is removed first, so hovers holds only the request from this case's manager.
    std::filesystem::remove(path("log"));
    auto m = manager({{"FAKE_ENC", c.Enc}});
    EXPECT_EQ(text(call(m, "lsp_hover", R"({"file":"a.fk","line":1,"symbol":"y"})")), "no hover information");
    auto hovers = testing::Logged(path("log"), "textDocument/hover");
    ASSERT_EQ(hovers.size(), 1u) << c.Enc;
    EXPECT_EQ(hovers[0]["params"]["position"]["character"], c.Character) << c.Enc;
  }
}

TEST_F(ManagerTest, EmptyAnswers) {
  write("ws/a.fk", "x\n");
  // An empty contents list and the server's default empty answers each turn into a fixed sentence
  // rather than an error.
  auto m = manager({{"FAKE_HOVER", R"({"contents":[]})"}});
  const std::string args = R"({"file":"a.fk","line":1,"symbol":"x"})";
  EXPECT_EQ(text(call(m, "lsp_definition", args)), "no definition found");
  EXPECT_EQ(text(call(m, "lsp_references", args)), "no reference found");
  EXPECT_EQ(text(call(m, "lsp_hover", args)), "no hover information");
}

TEST_F(ManagerTest, StillIndexing) {
  write("ws/a.FK2", "x\n");
  // Under FAKE_MODIFIED the scripted server answers in a way the manager reports as still
  // indexing, not as an error or an empty result.
  auto m = manager({{"FAKE_MODIFIED", "100"}});
  EXPECT_EQ(text(call(m, "lsp_definition", R"({"file":"a.FK2","line":1,"symbol":"x"})")),
            "the language server is still indexing this workspace — run the query again in a few seconds");
}

TEST_F(ManagerTest, Diagnostics) {
  write("ws/sub/a.fk", "x\n");
  {
    // With FAKE_PUBLISH=version the server publishes for the opened version, so the answer comes
    // at once. The path shows relative to the workspace.
    auto m = manager({{"FAKE_PUBLISH", "version"}});
    EXPECT_EQ(text(call(m, "lsp_diagnostics", R"({"file":"sub/a.fk"})")), "1 diagnostic(s) in sub/a.fk:\n4:2 error [vet] v1");
  }
  {
    // A server that never publishes: about two seconds, then nothing.
    auto m = manager({});
    const auto t0 = Clock::now();
    EXPECT_EQ(text(call(m, "lsp_diagnostics", R"({"file":"sub/a.fk"})")), "no diagnostics for sub/a.fk");
    // With no publication the call returns only after the full kDiagnosticsWait, then reports
    // none.
    EXPECT_GE(Clock::now() - t0, Manager::kDiagnosticsWait);
  }
}

TEST_F(ManagerTest, CloseShutsEveryServerDown) {
  write("ws/a.fk", "x\n");
  auto m = manager({{"FAKE_DETACH", "1"}});
  EXPECT_EQ(text(call(m, "lsp_hover", R"({"file":"a.fk","line":1,"symbol":"x"})")), "no hover information");
  m->Close();
  // Shutdown is asynchronous to the test, so the log is polled up to 20 seconds for the exit
  // notification.
  for (auto until = Clock::now() + 20s; Clock::now() < until && testing::Logged(path("log"), "exit").empty();) {
    std::this_thread::sleep_for(10ms);
  }
  // Exactly one shutdown request and one exit notification show the server was closed once,
  // through the protocol.
  EXPECT_EQ(testing::Logged(path("log"), "shutdown").size(), 1u);
  EXPECT_EQ(testing::Logged(path("log"), "exit").size(), 1u);
}

// ---- contention --------------------------------------------------------------------------------

TEST_F(ManagerTest, SimultaneousFirstUsesStartOneServerAndOpenOnce) {
  write("ws/a.fk", "x\n");
  write("ws/b.fk", "x\n");
  auto m = manager({{"FAKE_HOVER", R"({"contents":"h"})"}});
  std::vector<std::string> got(4);
  {
    // The jthreads join when this block ends, so all four answers are filled before they are
    // checked.
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < got.size(); ++i) {
      ts.emplace_back([&, i] {
        const std::string file = i % 2 == 0 ? "a.fk" : "b.fk";
        got[i] = text(call(m, "lsp_hover", R"({"file":")" + file + R"(","line":1,"symbol":"x"})"));
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, "h");
  // Four concurrent first uses across two files must launch one server, the others waiting on the
  // start in progress.
  EXPECT_EQ(starts(), 1u);
  std::map<std::string, int> opens;
  for (const auto& o : testing::Logged(path("log"), "textDocument/didOpen")) {
    ++opens[o["params"]["textDocument"]["uri"].get<std::string>()];
  }
  // Each file was opened exactly once, though two threads queried each.
  EXPECT_EQ(opens, (std::map<std::string, int>{{PathToURI(root_ + "/a.fk"), 1}, {PathToURI(root_ + "/b.fk"), 1}}));
}

TEST_F(ManagerTest, WaiterLeavesWhenItsCallEnds) {
  // The first call's start hangs in the handshake; a second call for the same language gives up
  // with its own context, and closing the manager ends the start.
  write("ws/a.fk", "x\n");
  // FAKE_HANG=initialize keeps the handshake from completing, so the first call stays inside the
  // start.
  auto m = manager({{"FAKE_HANG", "initialize"}});
  std::string first;
  std::jthread starter([&] { first = text(call(m, "lsp_hover", R"({"file":"a.fk","line":1,"symbol":"x"})")); });
  // Waits for the launch to be logged, so the second call surely finds a start in progress.
  for (auto until = Clock::now() + 20s; Clock::now() < until && starts() == 0;) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(starts(), 1u);
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  const auto t0 = Clock::now();
  // The waiting call returns on its own 200 ms deadline; the 10 second bound below only shows it
  // did not wait on the hung start.
  EXPECT_EQ(text(call(m, "lsp_hover", R"({"file":"a.fk","line":1,"symbol":"x"})", ctx)),
            "error: context deadline exceeded");
  EXPECT_LT(Clock::now() - t0, 10s);
  cancel();
  // Close cancels the root context, which ends the hung start and lets the starter thread's call
  // return with an error.
  m->Close();
  starter.join();
  EXPECT_EQ(first.find("error: "), 0u) << first;
  EXPECT_EQ(starts(), 1u);
}

}  // namespace
}  // namespace penlark::lsp
