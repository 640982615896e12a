#include "tool/builtin/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "tool/builtin/confine.h"

namespace penlark::tool::builtin {
namespace {

std::vector<std::string> names(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

TEST(WorkspaceTest, FixedOrderAndEnabledNames) {
  Workspace ws{.Root = "/w", .WriteRoots = {}, .RGPath = ""};
  EXPECT_EQ(names(ws.Tools()),
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "multi_edit", "delete_range",
                                      "delete_symbol"}));
  EXPECT_EQ(names(ws.Tools({"edit_file", "read_file", "nope"})),
            (std::vector<std::string>{"read_file", "edit_file"}));
  EXPECT_EQ(names(ConfineWriters({"/w"})),
            (std::vector<std::string>{"write_file", "edit_file", "multi_edit", "delete_range",
                                      "delete_symbol"}));
}

TEST(WorkspaceTest, RootConfinesWritersAndResolvesPaths) {
  char tmpl[] = "/tmp/penlark-ws-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = *RealPath(tmpl);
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
