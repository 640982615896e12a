#include "tool/builtin/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "tests/support/temp_dir.h"
#include "tool/builtin/confine.h"

namespace penlark::tool::builtin {
namespace {

// The catalogue is filled once for the whole test program, as at program start; the other tests
// of this module look tools up there.
class CatalogueEnv : public ::testing::Environment {
 public:
  void SetUp() override { Register(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CatalogueEnv);

std::vector<std::string> names(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

// The tools of this build in the session's fixed order.
const std::vector<std::string> kOrder = {
    "read_file",     "write_file", "edit_file",     "multi_edit", "delete_range", "delete_symbol",
    "bash",          "ls",         "glob",          "grep",       "web_fetch",    "bash_output",
    "complete_step", "kill_shell", "notebook_edit", "rag_search", "todo_write",   "wait",
};

TEST(WorkspaceTest, FixedOrderAndEnabledNames) {
  Workspace ws{.Root = "/w", .WriteRoots = {}, .RGPath = ""};
  EXPECT_EQ(names(ws.Tools()), kOrder);
  EXPECT_EQ(names(ws.Tools({"wait", "edit_file", "read_file", "bash", "nope"})),
            (std::vector<std::string>{"read_file", "edit_file", "bash", "wait"}));
  EXPECT_EQ(names(ConfineWriters({"/w"})),
            (std::vector<std::string>{"write_file", "edit_file", "multi_edit", "notebook_edit",
                                      "delete_range", "delete_symbol"}));
  EXPECT_EQ(ConfineBash({})->Name(), "bash");
  EXPECT_EQ(ConfineSearch("")->Name(), "grep");
}

// The catalogue holds one unbound copy of every tool a workspace binds, and nothing else.
TEST(WorkspaceTest, CatalogueHoldsEveryTool) {
  std::vector<std::string> want = kOrder;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(Builtins()), want);
  // Unbound: bash runs in the current directory, writers are unconfined.
  auto r = LookupBuiltin("bash")->Execute(base::Context::Background(), R"({"command":"pwd"})");
  EXPECT_EQ(r.Output, std::filesystem::current_path().string() + "\n");
}

TEST(WorkspaceTest, BashRunsInTheRootUnderTheSandbox) {
  char tmpl[] = "/tmp/penlark-ws-bash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = *base::fs::RealPath(tmpl);
  Workspace ws{.Root = dir, .WriteRoots = {}, .Sandbox = {}, .RGPath = ""};
  auto bash = ws.Tools({"bash"});
  ASSERT_EQ(bash.size(), 1u);
  EXPECT_EQ(bash[0]->Execute(base::Context::Background(), R"({"command":"pwd"})").Output, dir + "\n");

  if (sandbox::Available()) {
    // The sandbox setting reaches the bound tool: the workspace's bash and ConfineBash both keep
    // writes inside the roots.
    const std::string outside = testsupport::FolderOutsideTemp() + "/ws-bash-" + std::to_string(::getpid());
    const std::string write = R"({"command":"echo x > ')" + outside + R"('"})";
    ws.Sandbox = {.Mode = "enforce", .WriteRoots = {dir}, .Network = false};
    for (const auto& t : {ws.Tools({"bash"}).at(0), ConfineBash(ws.Sandbox)}) {
      auto r = t->Execute(base::Context::Background(), write);
      EXPECT_TRUE(r.Err);
      EXPECT_FALSE(std::filesystem::exists(outside));
    }
    // Without the sandbox the same command writes there: the test's control.
    EXPECT_FALSE(ConfineBash({})->Execute(base::Context::Background(), write).Err);
    EXPECT_TRUE(std::filesystem::exists(outside));
    std::filesystem::remove(outside);
  }
  std::filesystem::remove_all(dir);
}

TEST(WorkspaceTest, RootConfinesWritersAndResolvesPaths) {
  char tmpl[] = "/tmp/penlark-ws-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = *base::fs::RealPath(tmpl);
  char out_tmpl[] = "/tmp/penlark-ws-out-XXXXXX";
  ASSERT_NE(::mkdtemp(out_tmpl), nullptr);
  const std::string out = out_tmpl;

  Workspace ws{.Root = dir, .WriteRoots = {}, .RGPath = ""};
  auto tools = ws.Tools({"write_file"});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_FALSE(tools[0]->Execute(base::Context::Background(), R"({"path":"rel.txt","content":"in"})").Err);
  EXPECT_EQ(*base::fs::ReadFile(dir + "/rel.txt"), "in");
  auto r =
      tools[0]->Execute(base::Context::Background(), R"({"path":")" + out + R"(/x.txt","content":"no"})");
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(base::fs::Exists(out + "/x.txt"));

  // With no root and no write roots, writers are unconfined.
  auto free = Workspace{}.Tools({"write_file"});
  ASSERT_EQ(free.size(), 1u);
  EXPECT_FALSE(
      free[0]->Execute(base::Context::Background(), R"({"path":")" + out + R"(/x.txt","content":"ok"})").Err);
  EXPECT_EQ(*base::fs::ReadFile(out + "/x.txt"), "ok");

  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace penlark::tool::builtin
