/*
 * Tests the tool registry, MCP name splitting, change previews, progress callbacks carried in a
 * context, and the process-wide built-in catalogue. FakeTool answers every query from values fixed
 * at construction, and its Execute returns its arguments. PreviewTool adds a Previewer that
 * returns a preset change or failure. fake() wraps a FakeTool in a shared_ptr ready for
 * Registry::Add. Each Registry test builds its own registry, while the built-in catalogue lives
 * for the whole process.
 */
#include "tool/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace penlark::tool {
namespace {

using ::testing::ElementsAre;

class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string desc = "d", std::string schema = "{}", bool read_only = false)
      : name_(std::move(name)), desc_(std::move(desc)), schema_(std::move(schema)), read_only_(read_only) {}
  std::string Description() const override { return desc_; }
  // The result's first field is a copy of args, so a test can see exactly what was passed.
  ExecResult Execute(const base::Context&, std::string_view args) override { return {std::string(args)}; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return schema_; }

 private:
  std::string name_, desc_, schema_;
  bool read_only_;
};

// Inherits Tool through FakeTool and also Previewer, so PreviewChange can be handed a Tool that
// offers Preview; read_only lets one case combine a preview with a read-only tool.
class PreviewTool : public FakeTool, public Previewer {
 public:
  PreviewTool(bool read_only, base::Result<diff::Change> change)
      : FakeTool("writer", "d", "{}", read_only), change_(std::move(change)) {}
  base::Result<diff::Change> Preview(std::string_view) override { return change_; }

 private:
  base::Result<diff::Change> change_;
};

std::shared_ptr<Tool> fake(std::string name, std::string desc = "d", std::string schema = "{}") {
  return std::make_shared<FakeTool>(std::move(name), std::move(desc), std::move(schema));
}

// Re-adding "bash" keeps its first position in Names, which is in insertion order, but takes the
// new description and schema. Schemas() is sorted by name, so bash is entry 0, and its parameters
// come back with keys and the required array sorted: ["b","a"] becomes ["a","b"].
TEST(Registry, AddReplacesInPlace) {
  Registry r;
  r.Add(fake("read_file"));
  r.Add(fake("bash", "old", R"({"type":"object"})"));
  r.Add(fake("grep"));
  r.Add(fake("bash", "new", R"({"required":["b","a"],"type":"object"})"));
  EXPECT_THAT(r.Names(), ElementsAre("read_file", "bash", "grep"));
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.Get("bash")->Description(), "new");
  // An unknown name yields nullptr rather than failing.
  EXPECT_EQ(r.Get("missing"), nullptr);
  EXPECT_EQ(r.Schemas()[0],
            (provider::ToolSchema{"bash", "new", R"({"required":["a","b"],"type":"object"})"}));
}

// Adding the same tools in opposite orders must give equal Schemas(). The sort is by byte order,
// so uppercase "Zeta" precedes "bash". Parameters that are not JSON pass through unchanged, while
// JSON objects are rewritten with sorted keys.
TEST(Registry, SchemasSortedAndByteStable) {
  const std::vector<std::shared_ptr<Tool>> tools = {
      fake("write_file", "w", R"({"type":"object","properties":{"b":{},"a":{}}})"),
      fake("Zeta", "z", "not json"), fake("bash", "b", R"({"required":["z","y"]})"),
      fake("mcp__docs__search", "m", "")};
  Registry forward, backward;
  for (const auto& t : tools) forward.Add(t);
  for (auto it = tools.rbegin(); it != tools.rend(); ++it) backward.Add(*it);
  std::vector<provider::ToolSchema> s = forward.Schemas();
  std::vector<std::string> names;
  for (const auto& t : s) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("Zeta", "bash", "mcp__docs__search", "write_file"));
  EXPECT_EQ(s, backward.Schemas());
  EXPECT_EQ(s[0].Parameters, "not json");
  EXPECT_EQ(s[1].Parameters, R"({"required":["y","z"]})");
  EXPECT_EQ(s[3].Parameters, R"({"properties":{"a":{},"b":{}},"type":"object"})");
}

// Prefix matching is on the raw string: "mcp__docs__" removes the two docs tools but not
// "mcp__docsx__a". An empty prefix matches every name and removes all five. The survivors keep
// their insertion order.
TEST(Registry, RemovePrefix) {
  struct Case {
    std::string Prefix;
    size_t Removed;
    std::vector<std::string> Left;
  };
  const std::vector<Case> cases = {
      {"mcp__docs__", 2, {"mcp__docsx__a", "read_file", "mcp__git__log"}},
      {"mcp__", 4, {"read_file"}},
      {"nothing",
       0,
       {"mcp__docs__search", "mcp__docsx__a", "read_file", "mcp__docs__fetch", "mcp__git__log"}},
      {"", 5, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Prefix);
    Registry r;
    for (const char* n :
         {"mcp__docs__search", "mcp__docsx__a", "read_file", "mcp__docs__fetch", "mcp__git__log"}) {
      r.Add(fake(n));
    }
    EXPECT_EQ(r.RemovePrefix(tc.Prefix), tc.Removed);
    EXPECT_EQ(r.Names(), tc.Left);
    EXPECT_EQ(r.Len(), tc.Left.size());
    EXPECT_EQ(r.Schemas().size(), tc.Left.size());
    // Skips the empty prefix, where the name would be plain "fetch"; in the docs case it confirms
    // that mcp__docs__fetch is gone from lookups, not only from Names.
    if (tc.Removed > 0 && !tc.Prefix.empty()) {
      EXPECT_EQ(r.Get(tc.Prefix + "fetch"), nullptr);
    }
  }
}

// Writers and readers at once: every snapshot is consistent and nothing is lost.
TEST(Registry, ConcurrentUse) {
  // Four readers and two writers share r. Each writer adds names under its own prefix, seven names
  // cycling via i % 7, and periodically drops that prefix without touching read_file. Every reader
  // snapshot must therefore stay sorted and still contain read_file.
  Registry r;
  r.Add(fake("read_file"));
  std::atomic<int> bad{0};
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the checks below
    // run only after every thread has finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 500; ++n) {
          auto s = r.Schemas();
          if (!std::is_sorted(s.begin(), s.end(), [](auto& a, auto& b) { return a.Name < b.Name; })) ++bad;
          if (r.Get("read_file") == nullptr) ++bad;
        }
      });
    }
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&r, w] {
        for (int i = 0; i < 300; ++i) {
          r.Add(fake("mcp__s" + std::to_string(w) + "__t" + std::to_string(i % 7), "d", R"({"b":1,"a":2})"));
          // Fires at i = 49, 99, …, 299, so each writer's last step removes all of its tools.
          if (i % 50 == 49) r.RemovePrefix("mcp__s" + std::to_string(w) + "__");
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
  // read_file was added first and never removed, so it stays first in insertion order.
  EXPECT_EQ(r.Names().front(), "read_file");
  EXPECT_EQ(r.Schemas().size(), r.Len());
}

// The split is at the first "__" after "mcp__": "mcp__a__b__c" gives server "a" and tool "b__c".
// The rejected inputs have no tool part, an empty server, an empty tool, no prefix, a
// single-underscore prefix, or are empty.
TEST(SplitMCPName, Cases) {
  auto s = SplitMCPName("mcp__a__b__c");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Server, "a");
  EXPECT_EQ(s->Tool, "b__c");
  for (const char* bad : {"mcp__a", "mcp____b", "mcp__a__", "read_file", "mcp_a__b", ""}) {
    EXPECT_FALSE(SplitMCPName(bad).has_value()) << bad;
  }
}

// A change is returned only for a non-null, writable tool that implements Previewer, whose Preview
// succeeds and whose change is text. The binary case builds a change whose old content is a single
// NUL byte.
TEST(PreviewChange, OnlyForWritersWithATextChange) {
  diff::Change text = diff::Build("f", "a\n", "b\n", "modify");
  diff::Change binary = diff::Build("f", std::string("\0", 1), "b\n", "modify");
  EXPECT_EQ(PreviewChange(std::make_shared<PreviewTool>(false, text), "{}"), text);

  struct Case {
    const char* Name;
    std::shared_ptr<Tool> T;
  };
  const std::vector<Case> refused = {
      {"absent", nullptr},
      {"read-only", std::make_shared<PreviewTool>(true, text)},
      {"no preview", fake("write_file")},
      {"preview fails", std::make_shared<PreviewTool>(false, base::Fail("bad arguments"))},
      {"binary", std::make_shared<PreviewTool>(false, binary)},
  };
  for (const auto& tc : refused) EXPECT_FALSE(PreviewChange(tc.T, "{}").has_value()) << tc.Name;
}

// A context without a function, or with a null one, reads back as nullopt. A function stored by
// WithProgress is still found from a child made by WithCancel, and calling it reaches the original
// callback.
TEST(Progress, StoredAndRead) {
  base::Context bg;
  EXPECT_FALSE(ProgressFrom(bg).has_value());
  EXPECT_FALSE(ProgressFrom(WithProgress(bg, nullptr)).has_value());

  std::vector<std::string> got;
  base::Context ctx = WithProgress(bg, [&](const std::string& s) { got.push_back(s); });
  auto [child, cancel] = ctx.WithCancel();
  auto fn = ProgressFrom(child);
  ASSERT_TRUE(fn.has_value());
  (*fn)("chunk");
  EXPECT_THAT(got, ElementsAre("chunk"));
  cancel();
}

// The catalogue is process-wide: this is its only test.
TEST(Builtins, Catalogue) {
  // Builtins() lists names sorted, not in registration order. Registering a name twice ends the
  // process with a message naming it, which EXPECT_DEATH checks in a child process.
  RegisterBuiltin(fake("write_file"));
  RegisterBuiltin(fake("bash"));
  RegisterBuiltin(fake("grep"));
  std::vector<std::string> names;
  for (const auto& t : Builtins()) names.push_back(t->Name());
  EXPECT_THAT(names, ElementsAre("bash", "grep", "write_file"));
  ASSERT_NE(LookupBuiltin("grep"), nullptr);
  EXPECT_EQ(LookupBuiltin("grep")->Name(), "grep");
  EXPECT_EQ(LookupBuiltin("ls"), nullptr);
  EXPECT_DEATH(RegisterBuiltin(fake("bash")), "tool: duplicate built-in bash");
}

}  // namespace
}  // namespace penlark::tool
