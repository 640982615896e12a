// A whole session assembled from a realistic configuration and driven through one turn: real tool
// servers (the reference "everything" server, installed under tests/e2e) in every tier, one of
// them demoted by its recorded start-ups, clangd behind the language-server tools, a real hook
// script, a skill and a command folder. The model is the fake model server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "boot/boot.h"
#include "boot/fixture_test.h"
#include "tests/support/test_paths.h"

namespace penlark::boot {
namespace {

using namespace std::chrono_literals;
using testsupport::OpenAIStream;

std::string everythingServer() {
  return std::string(testsupport::kSourceDir) +
         "/tests/e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

using AssemblyE2E = testing::BuildTest;

TEST_F(AssemblyE2E, RealServersHooksSkillsAndCommands) {
  ASSERT_TRUE(std::filesystem::exists(everythingServer())) << "run scripts/install-deps (npm ci in tests/e2e)";
  ASSERT_TRUE(base::LookPath("node")) << "node is missing: run scripts/install-deps";
  ASSERT_TRUE(base::LookPath("clangd")) << "clangd is missing: run scripts/install-deps";

  // The servers, by tier; "demoted" is eager but its last three start-ups were over budget.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(plugin::RecordStartup("demoted", 7000ms));
  std::string plugins;
  const std::vector<std::pair<std::string, std::string>> servers = {
      {"front", "eager"}, {"broken", "eager"}, {"demoted", "eager"}, {"later", "lazy"}, {"warm", "background"}};
  for (const auto& [name, tier] : servers) {
    const bool broken = name == "broken";
    plugins += base::Sprintf("\n[[plugins]]\nname = %q\ncommand = %q\nargs = [%s]\ntier = %q\n", name,
                             broken ? root_ + "/no-such-server" : "node",
                             broken ? "" : base::Sprintf("%q, \"stdio\"", everythingServer()), tier);
  }
  writeUser(plugins);

  // A global hook that records every tool call it sees; the project's own hooks are not trusted.
  const std::string hook_log = root_ + "/hook.log";
  write(root_ + "/hook.sh", base::Sprintf("#!/bin/sh\ncat >> '%s'\necho >> '%s'\n", hook_log, hook_log));
  write(home_ + "/.penlark/settings.json",
        base::Sprintf(R"({"hooks":{"PreToolUse":[{"command":"sh %s/hook.sh"}]}})", root_));
  write(project_ + "/.penlark/settings.json", R"({"hooks":{"Stop":[{"command":"true"}]}})");

  write(project_ + "/.penlark/skills/outline/SKILL.md",
        "---\nname: outline\ndescription: Outlines a chapter.\n---\nList the scenes in order.\n");
  write(project_ + "/.penlark/commands/draft.md",
        "---\ndescription: Drafts a scene\nargument-hint: <scene>\n---\nDraft scene $1 in the voice of the book.\n");
  write(project_ + "/compile_flags.txt", "-std=c++17\n");
  write(project_ + "/main.cpp",
        "int add(int a, int b) { return a + b; }\nint main() { return add(1, 2); }\n");

  auto built = Build(base::Context::Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = *built;
  const std::vector<std::string> names = c->Registry()->Names();

  // Registry order: built-ins, eager servers, the lazy tier (the demoted server last), the
  // background tier, the language-server tools, then task … slash_command.
  auto first = [&](std::string_view prefix) {
    auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  };
  auto last = [&](std::string_view prefix) {
    int at = -1;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].starts_with(prefix)) at = static_cast<int>(i);
    }
    return at;
  };
  EXPECT_EQ(first("read_file"), 0);
  const std::string front = plugin::ToolPrefix("front"), later = plugin::ToolPrefix("later"),
                    demoted = plugin::ToolPrefix("demoted"), warm = plugin::ToolPrefix("warm");
  ASSERT_GE(first(front + "echo"), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(first(plugin::ToolPrefix("broken")), -1);
  EXPECT_LT(last("write_file"), first(front));
  EXPECT_LT(last(front), first(later));
  EXPECT_LT(last(later), first(demoted));
  EXPECT_LT(last(demoted), first(warm));
  EXPECT_LT(first(warm), first("lsp_definition"));
  const std::vector<std::string> tail = {"lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics",
                                         "task", "remember", "forget", "ask", "run_skill", "install_skill",
                                         "explore", "research", "review", "security_review", "slash_command"};
  for (size_t i = 1; i < tail.size(); ++i) EXPECT_LT(first(tail[i - 1]), first(tail[i])) << tail[i];

  // The notices of the assembly, in the table's order.
  const std::vector<std::string> notices = rec_->Notices();
  ASSERT_GE(notices.size(), 3u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0], "1 MCP server(s) failed to start: broken — run /mcp for details");
  EXPECT_TRUE(notices[1].starts_with("plugin \"demoted\" has been slow 3 startups in a row")) << notices[1];
  EXPECT_EQ(notices[2], "this project defines hooks but they are not trusted — run /hooks trust to enable them");

  // One turn through an eager server's tool, clangd, the command table and a skill's text.
  auto call = [](const std::string& id, const std::string& name, const nlohmann::json& args) {
    return OpenAIStream().ToolCall(0, id, name, args.dump()).Finish("tool_calls").Done();
  };
  srv_.Enqueue(call("c1", front + "echo", {{"message", "hello from the e2e"}}));
  srv_.Enqueue(call("c2", "lsp_definition", {{"file", "main.cpp"}, {"line", 2}, {"symbol", "add"}}));
  srv_.Enqueue(call("c3", "slash_command", {{"command", "draft"}, {"arguments", "seven"}}));
  srv_.Enqueue(call("c4", "slash_command", {{"command", "/outline"}}));
  srv_.Enqueue(OpenAIStream().Text("all done").Finish("stop").Done());
  ASSERT_TRUE(c->Run(base::Context::Background(), "walk through the tools"));

  std::map<std::string, std::string> outputs;
  for (const auto& e : rec_->Events()) {
    if (e.Kind == event::Kind::ToolResult) outputs[e.Tool.ID] = e.Tool.Err.empty() ? e.Tool.Output : e.Tool.Err;
  }
  EXPECT_NE(outputs["c1"].find("hello from the e2e"), std::string::npos) << outputs["c1"];
  EXPECT_NE(outputs["c2"].find("main.cpp:1"), std::string::npos) << outputs["c2"];
  EXPECT_NE(outputs["c3"].find("Draft scene seven in the voice of the book."), std::string::npos) << outputs["c3"];
  EXPECT_NE(outputs["c4"].find("List the scenes in order."), std::string::npos) << outputs["c4"];

  std::ifstream in(hook_log);
  const std::string seen((std::istreambuf_iterator<char>(in)), {});
  for (const auto& tool : {front + "echo", std::string("lsp_definition"), std::string("slash_command")}) {
    EXPECT_NE(seen.find("\"" + tool + "\""), std::string::npos) << tool << " not seen by the hook";
  }
  c->Close();
}

}  // namespace
}  // namespace penlark::boot
