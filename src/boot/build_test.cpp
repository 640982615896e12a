// Build wires a whole session from the configuration of a temporary home and project; the model
// is the fake model server, so a built session can run real turns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "boot/fixture_test.h"
#include "boot/internal.h"
#include "codegraph/codegraph.h"
#include "config/config.h"
#include "config/test_home.h"
#include "hook/runner.h"
#include "sandbox/sandbox.h"
#include "tests/support/fake_mcp_script.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/process_probe.h"
#include "tests/support/read_cases.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tool/builtin/rag.h"

namespace penlark::boot {
namespace {

using testing::BuildTest;
using testing::Recorder;
using testsupport::OpenAIStream;
using namespace std::chrono_literals;

// A script that appends its name to marker and exits 1.
std::string markerScript(const std::string& marker, const std::string& name) {
  // Formats a shell script that appends one line, the bare name, to the single-quoted marker path,
  // then exits with status 1. For example, name "lsp" and marker "/t/ran" give "echo lsp >>
  // '/t/ran'". Every start of such a script adds a line, so the marker file lists each program
  // that was started, with repeats, in the order they ran.
  return base::Sprintf("#!/bin/sh\necho %s >> '%s'\nexit 1\n", name, marker);
}

// Reads whitespace-separated integers until the end of the file or the first token that is not a
// number. A file that does not exist fails to open, and extraction then fails at once, so the
// result is an empty vector. For example, "412\n977\n" gives {412, 977}. The tests use this to
// count how many fake servers wrote their process id.
std::vector<int> readPids(const std::string& path) {
  std::vector<int> out;
  std::ifstream in(path);
  for (int pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Whether a process of that id still runs (a zombie counts as gone only once reaped).
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Builds from the plain user configuration alone and expects the label "m1", a fixed relative
// order of built-in tools, and one complete turn against the fake server.
TEST_F(BuildTest, PlainConfigurationRunsATurn) {
  writeUser();
  auto built = Build(base::Context::Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = *built;
  EXPECT_EQ(c->Label(), "m1");

  const std::vector<std::string> names = c->Registry()->Names();
  // Gives the index of a name, or names.size() when the name is absent. An absent name therefore
  // sorts after every present one.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // Without this check, a missing read_file would only show up as a confusing ordering failure.
  ASSERT_LT(pos("read_file"), static_cast<long>(names.size()));
  const std::vector<std::string> ordered = {"read_file", "lsp_definition",  "lsp_references",
                                            "lsp_hover", "lsp_diagnostics", "task",
                                            "remember",  "forget",          "ask",
                                            "run_skill", "install_skill",   "slash_command"};
  // Only neighbouring pairs are compared; by transitivity the twelve names keep this order, and
  // other tools may sit between them. If any name before the last is absent, its index equals
  // size, and the next comparison (size < index) cannot hold. That forces all of them to be
  // present, and the check on the last element covers the final name.
  for (size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(pos(ordered[i - 1]), pos(ordered[i])) << ordered[i - 1] << " before " << ordered[i];
  }
  EXPECT_EQ(names.back(), "slash_command");

  // One scripted stream: text, then finish reason "stop". The turn therefore needs exactly one
  // request, which is what the request count checks.
  srv_.Enqueue(OpenAIStream().Text("hello back").Finish("stop").Done());
  ASSERT_TRUE(c->Run(base::Context::Background(), "hello"));
  ASSERT_EQ(srv_.RequestCount(), 1u);
  // messages[0] is the system message, which carries the language instruction. The Authorization
  // header shows which key the session sent.
  const auto body = srv_.Requests()[0].Json();
  EXPECT_EQ(body["model"], "m1");
  const std::string system = body["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("Reply in the same language the user is using"), std::string::npos);
  EXPECT_EQ(srv_.Requests()[0].Header("Authorization"), "Bearer sk-test");
  c->Close();
}

// failures(n) makes n failures named s1..sn. With 0 failures nothing is shown and the text is
// empty. Up to three names are listed in full. With 5 failures the text names s1, s2 and s3 and
// adds "(+2 more)", since 5 − 3 = 2.
TEST(StartupNotice, NamesAtMostThreeServers) {
  auto failures = [](int n) {
    std::vector<plugin::Failure> out;
    for (int i = 1; i <= n; ++i)
      out.push_back({.Name = "s" + std::to_string(i), .Transport = "stdio", .Error = "x"});
    return out;
  };
  struct Row {
    int Failed;
    std::string Want;
  };
  const std::vector<Row> rows = {
      {0, ""},
      {1, "1 MCP server(s) failed to start: s1 — run /mcp for details"},
      {3, "3 MCP server(s) failed to start: s1, s2, s3 — run /mcp for details"},
      {5, "5 MCP server(s) failed to start: s1, s2, s3 (+2 more) — run /mcp for details"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Failed);
    // The trace labels any failure with the failure count of the row.
    const StartupNotice n = MCPStartupNotice(failures(r.Failed));
    EXPECT_EQ(n.Show, r.Failed > 0);
    EXPECT_EQ(n.Text, r.Want);
  }
}

// Keys are the trimmed name first, then variants with every '-' made '_' and every '_' made '-'.
// For "a_b-c" that gives the name itself, "a_b_c" and "a-b-c". A name with neither separator gives
// one key, and a blank name gives none.
TEST(SubagentModel, KeysAndReference) {
  EXPECT_EQ(SubagentModelKeys(" security-review "),
            (std::vector<std::string>{"security-review", "security_review"}));
  EXPECT_EQ(SubagentModelKeys("a_b-c"), (std::vector<std::string>{"a_b-c", "a_b_c", "a-b-c"}));
  EXPECT_EQ(SubagentModelKeys("plain"), std::vector<std::string>{"plain"});
  EXPECT_TRUE(SubagentModelKeys("  ").empty());

  struct Row {
    std::string Name;
    config::StringMap Models;
    std::string SkillModel;
    std::string Fallback;
    std::string Want;
  };
  // Precedence, row by row. A map entry under any key wins, trimmed (" other " becomes "other"),
  // over the skill's model and the fallback. When two keys match, the first key, the exact name,
  // wins ("first"). A blank map value is skipped, so the trimmed skill model "own" applies. With
  // no map entry and no skill model, the trimmed fallback "fb" is used. With nothing set at all,
  // the result is empty.
  const std::vector<Row> rows = {
      {"security-review", {{"security_review", " other "}}, "own", "fb", "other"},
      {"security-review", {{"security-review", "first"}, {"security_review", "second"}}, "", "", "first"},
      {"review", {{"review", "   "}}, " own ", "fb", "own"},
      {"review", {}, "", " fb ", "fb"},
      {"review", {}, "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name + " -> " + r.Want);
    config::AgentConfig a;
    a.SubagentModels = r.Models;
    a.SubagentModel = r.Fallback;
    EXPECT_EQ(SubagentModelRef(a, r.Name, r.SkillModel), r.Want);
  }

  // Pairs of session limit and expected sub-agent limit. Half, rounded down (20 to 10, 11 to 5),
  // but no lower than 5 (6 to 5). 0 and -1 come back unchanged.
  const std::vector<std::pair<int64_t, int64_t>> limits = {{20, 10}, {6, 5}, {11, 5}, {0, 0}, {-1, -1}};
  for (auto [session, want] : limits) EXPECT_EQ(SubagentStepLimit(session), want) << session;
}

TEST(EffortOverride, AnthropicWithoutThinkingBecomesAdaptive) {
  struct Row {
    std::string Kind, Thinking, Effort, WantThinking;
  };
  const std::vector<Row> rows = {
      {"anthropic", "", "high", "adaptive"},
      {"anthropic", " ", "high", "adaptive"},
      {"anthropic", "enabled", "high", "enabled"},
      {"anthropic", "", "  ", ""},
      {"openai", "", "high", ""},
  };
  // The effort is always stored as given, even when blank. Thinking becomes "adaptive" only for
  // kind "anthropic" with a blank thinking setting (" " counts as blank) and a non-blank effort. A
  // set thinking value ("enabled") is kept, and other kinds are left as they are.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Kind + "/" + r.Thinking + "/" + r.Effort);
    config::ProviderEntry e;
    e.Kind = r.Kind;
    e.Thinking = r.Thinking;
    ApplyEffortOverride(e, r.Effort);
    EXPECT_EQ(e.Effort, r.Effort);
    // The result is trimmed because the blank-thinking row with a blank effort may keep its " "
    // untouched.
    EXPECT_EQ(base::strings::TrimSpace(e.Thinking), r.WantThinking);
  }
}

TEST_F(BuildTest, TiersFollowTheSettingsAndTheStartupRecord) {
  // Three slow start-ups in a row demote an eager server.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(plugin::RecordStartup("slow", 6000ms));
  std::vector<config::PluginEntry> plugins;
  auto add = [&](std::string name, std::string tier, std::optional<bool> auto_start) {
    config::PluginEntry e;
    e.Name = std::move(name);
    e.Command = "/bin/true";
    e.Tier = std::move(tier);
    e.AutoStart = auto_start;
    plugins.push_back(e);
  };
  add("slow", "eager", std::nullopt);
  add("blank-eager", " Eager ", std::nullopt);
  add("empty", "", std::nullopt);
  add("lazy", "lazy", true);
  add("odd", "sometimes", std::nullopt);
  add("bg", "BACKGROUND", std::nullopt);
  add("off", "eager", false);
  // Names cover each case: a padded or capitalised tier, a blank tier, an unknown tier
  // ("sometimes"), "lazy" with auto_start true, and "eager" with auto_start false.
  const Tiers t = PartitionByTier(plugins);
  auto names = [](const std::vector<config::PluginEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.Name);
    return out;
  };
  // Tier names match regardless of case and surrounding spaces. Blank and unknown tiers land in
  // lazy. "off", with auto_start false, appears in no list. The demoted "slow" comes last in lazy,
  // after the entries configured lazy, and is named in exactly one demotion message.
  EXPECT_EQ(names(t.Eager), std::vector<std::string>{"blank-eager"});
  EXPECT_EQ(names(t.Lazy), (std::vector<std::string>{"empty", "lazy", "odd", "slow"}));
  EXPECT_EQ(names(t.Background), std::vector<std::string>{"bg"});
  ASSERT_EQ(t.Demotions.size(), 1u);
  EXPECT_NE(t.Demotions[0].find("slow"), std::string::npos);
}

// Errors that end the assembly; those after the eager servers started leave none running.
TEST_F(BuildTest, FailuresEndTheAssemblyAndLeaveNoServer) {
  // The fake server script writes its process id to pid_file, so each id read back means one
  // server started.
  const std::string pid_file = root_ + "/pids";
  testsupport::WriteExecutable(root_ + "/server.sh", testsupport::FakeMCPServerScript(pid_file));
  // This eager server fragment is appended only to the two rows whose error comes after the eager
  // servers start.
  const std::string eager = base::Sprintf(
      "\n[[plugins]]\nname = \"srv\"\ncommand = \"%s\"\ntier = \"eager\"\n", root_ + "/server.sh");
  struct Row {
    std::string Name;
    std::string Extra;
    std::string Model;
    bool RequireKey;
    std::string WantText;
    bool WantUnknown;
    bool ServerStarted;
  };
  // The first four rows fail before any server starts. The planner and classifier rows fail after
  // one server started, and that server must be gone.
  const std::vector<Row> rows = {
      {"unknown model", "", "nope", false, "unknown model \"nope\" (configured: fake/other); note:", true,
       false},
      {"required key missing", "", "other", true, "PL_BOOT_OTHER_KEY", false, false},
      {"invalid proxy", "\n[network]\nproxy_mode = \"custom\"\nproxy_url = \"::bad\"\n", "", false, "", false,
       false},
      {"unreadable system prompt", "\n[agent]\nsystem_prompt_file = \"/nonexistent/prompt.md\"\n", "", false,
       "/nonexistent/prompt.md", false, false},
      {"unknown planner", "\n[agent]\nplanner_model = \"ghost\"\n" + eager, "", false,
       "planner_model \"ghost\" is not a configured provider", false, true},
      {"unknown classifier", "\n[agent]\nauto_plan = \"on\"\nauto_plan_classifier = \"ghost\"\n" + eager, "",
       false, "auto_plan_classifier \"ghost\" is not a configured provider", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    // Removing the file lets each row count only its own server starts.
    std::filesystem::remove(pid_file);
    // Only this row loses the key. The loop restores it at the end of each row, so later rows
    // still find it.
    if (r.Name == "required key missing") env_.Set("PL_BOOT_OTHER_KEY", std::nullopt);
    writeUser(r.Extra);
    Options o = options();
    o.Model = r.Model;
    o.RequireKey = r.RequireKey;
    auto built = Build(base::Context::Background(), o);
    ASSERT_FALSE(built);
    // The invalid-proxy row has an empty WantText, which find matches at position 0. That row
    // therefore checks only that the build failed.
    EXPECT_NE(built.error().Message().find(r.WantText), std::string::npos) << built.error().Message();
    EXPECT_EQ(built.error().Is(ErrUnknownModel), r.WantUnknown);
    const std::vector<int> pids = readPids(pid_file);
    EXPECT_EQ(pids.size(), r.ServerStarted ? 1u : 0u);
    // kill with signal 0 sends nothing; it succeeds only while the process id still exists.
    for (int pid : pids) EXPECT_FALSE(alive(pid)) << "server " << pid << " outlived the failed assembly";
    env_.Set("PL_BOOT_OTHER_KEY", "sk-other");
  }
}

// Each row adds a second provider, "fake2", on the same server with the same model text "m1".
TEST_F(BuildTest, PlannerAndClassifierSettings) {
  struct Row {
    std::string Name;
    std::string Agent;
    std::string WantLabel;
  };
  // Only a planner whose model differs from the main one ("other", model m2) shows in the label. A
  // planner named by another provider but with the same model "m1" leaves the label plain.
  // Classifier settings never change the label. A classifier switched off as " OFF " is not looked
  // up, so the unknown "ghost" does not fail the build.
  const std::vector<Row> rows = {
      {"no planner", "", "m1"},
      {"planner of another model", "planner_model = \"other\"", "m1 + planner m2"},
      {"planner of the same model text", "planner_model = \"fake2\"", "m1"},
      {"classifier switched off in capitals", "auto_plan = \" OFF \"\nauto_plan_classifier = \"ghost\"",
       "m1"},
      {"auto plan on without a classifier", "auto_plan = \"on\"", "m1"},
      {"classifier configured", "auto_plan = \"on\"\nauto_plan_classifier = \"other\"", "m1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    writeUser(base::Sprintf(
        "\n[[providers]]\nname = \"fake2\"\nkind = \"openai\"\nbase_url = \"%s/v1/\"\nmodel = \"m1\"\n\n[agent]\n%s\n",
        srv_.URL(), r.Agent));
    auto built = Build(base::Context::Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ((*built)->Label(), r.WantLabel);
    (*built)->Close();
  }
}

TEST_F(BuildTest, StartupNoticesInOrder) {
  writeUser();
  // With the key unset, the build still succeeds here, and only the first of the three notices
  // reports the missing key.
  env_.Set("PL_BOOT_KEY", std::nullopt);
  // A project that defines hooks and an MCP server but is not trusted.
  write(project_ + "/.penlark/settings.json", R"({"hooks":{"Stop":[{"command":"true"}]}})");
  // An untrusted project sets a status-line command. The third notice reports it as ignored.
  write(projectFile(), "[statusline]\ncommand = \"./status.sh\"\n");
  auto built = Build(base::Context::Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const std::vector<std::string> notices = rec_->Notices();
  // The order is fixed: the key warning, then untrusted hooks, then the ignored settings.
  ASSERT_EQ(notices.size(), 3u) << ::testing::PrintToString(notices);
  EXPECT_EQ(
      notices[0],
      "model \"fake\" is selected but its API key PL_BOOT_KEY is not set — requests will fail until you set it");
  EXPECT_EQ(notices[1],
            "this project defines hooks but they are not trusted — run /hooks trust to enable them");
  EXPECT_EQ(
      notices[2],
      "this project's configuration sets [statusline] command, ignored because the project is not trusted — "
      "run /hooks trust to enable them");
  (*built)->Close();

  // No sink: the same assembly succeeds and nothing is delivered anywhere.
  Options quiet = options();
  // Without a sink, the same configuration must still build. The check is only that the build
  // succeeds.
  quiet.Sink = nullptr;
  auto silent = Build(base::Context::Background(), quiet);
  ASSERT_TRUE(silent) << silent.error().Message();
  (*silent)->Close();
}

// An empty user configuration is told before the assembly can fail on what the built-in settings
// lack (here the built-in model's key), so the failure is not the only word.
TEST_F(BuildTest, EmptyUserConfigurationIsToldBeforeAMissingKey) {
  // A user file holding only a newline counts as holding no setting.
  write(userFile(), "\n");
  env_.Set("DEEPSEEK_API_KEY", std::nullopt);
  Options opts = options();
  opts.RequireKey = true;
  auto built = Build(base::Context::Background(), opts);
  ASSERT_FALSE(built);
  // The notice comes before the failure. The first recorded event is at Warn level, and the
  // failure on the missing DEEPSEEK_API_KEY follows it.
  EXPECT_EQ(rec_->Notices(),
            std::vector<std::string>{userFile() + " holds no setting: the built-in settings apply"});
  const auto events = rec_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Level, event::Level::Warn);
}

// A copy of a file's old text that an interrupted write left in the workspace: the session's
// start tells the user (a warning notice) and the model (with its first prompt) which file it
// belongs to and where the old text is, and removes nothing.
TEST_F(BuildTest, StartTellsOfTheOldTextAnInterruptedWriteLeft) {
  writeUser();
  // The id of a process that has already ended, so a backup copy named after it counts as left by
  // an interrupted write.
  const pid_t ended = testsupport::EndedPid();
  ASSERT_GT(ended, 0);
  write(project_ + "/chapter-03.md", "cut sho");
  // BackupNameOf builds the name a writer with that process id would give its copy of
  // chapter-03.md. The counter is 0.
  const std::string copy = project_ + "/" + base::fs::BackupNameOf("chapter-03.md", ended, 0);
  write(copy, "the whole old chapter\n");
  auto built = Build(base::Context::Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const std::vector<std::string> notices = rec_->Notices();
  ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
  // The notice names both the file the copy belongs to, as "<path>: ", and the path of the copy.
  EXPECT_NE(notices[0].find(project_ + "/chapter-03.md: "), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(copy), std::string::npos) << notices[0];

  srv_.Enqueue(OpenAIStream().Text("I will compare them").Finish("stop").Done());
  ASSERT_TRUE((*built)->Run(base::Context::Background(), "go on with the chapter"));
  ASSERT_EQ(srv_.RequestCount(), 1u);
  const auto messages = srv_.Requests()[0].Json()["messages"];
  // The last message is the user's prompt. The notice is wrapped in a workspace-notice block as a
  // one-item list, followed by the user's own text.
  const std::string prompt = messages[messages.size() - 1]["content"].get<std::string>();
  EXPECT_NE(prompt.find("<workspace-notice>\n- " + notices[0] + "\n</workspace-notice>"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("go on with the chapter"), std::string::npos);
  (*built)->Close();

  // Every start tells it again while the copy is there; an interactive turn's prompt carries it too.
  auto again = Build(base::Context::Background(), options());
  ASSERT_TRUE(again) << again.error().Message();
  // The recorder is shared across both builds, so 2 means one notice for each start.
  EXPECT_EQ(rec_->Notices().size(), 2u);
  // Only the first composed prompt of a session carries the block, directly before the text. The
  // second, "then", has none.
  EXPECT_NE((*again)->Compose("next").find("</workspace-notice>\n\nnext"), std::string::npos);
  EXPECT_EQ((*again)->Compose("then").find("<workspace-notice>"), std::string::npos);
  // The copy's content is unchanged, so starting a session removed nothing.
  EXPECT_EQ(*base::fs::ReadFile(copy), "the whole old chapter\n");
  (*again)->Close();
}

// A write killed midway (a /remember, a /hooks trust) leaves its temporary file in the project or
// beside the trust file: the next session start removes it, not only the next write in that
// folder. A running writer's stays.
TEST_F(BuildTest, StartRemovesTheTemporaryFilesOfWritesCutShort) {
  writeUser();
  const pid_t ended = testsupport::EndedPid();
  ASSERT_GT(ended, 0);
  // Temporary files of trust writes sit in the directory of the trust file.
  const std::string trust_dir = std::filesystem::path(config::TrustFilePath("")).parent_path().string();
  ASSERT_FALSE(trust_dir.empty());
  // TempNameOf gives the temporary name of a write of the named file by the given process id. The
  // last argument differs per file.
  const std::string cut = project_ + "/" + base::fs::TempNameOf("PENLARK.md", ended, 3);
  const std::string cut_trust = trust_dir + "/" + base::fs::TempNameOf("trust.json", ended, 5);
  // Process id 1 is always running, so this file belongs to a live writer and must survive the
  // start.
  const std::string running = project_ + "/" + base::fs::TempNameOf("notes.md", 1, 4);  // pid 1 runs
  write(cut, "half a fact");
  write(cut_trust, R"({"projects":{"/ha)");
  write(running, "being written");
  auto built = Build(base::Context::Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_FALSE(std::filesystem::exists(cut_trust));
  EXPECT_TRUE(std::filesystem::exists(running));
  (*built)->Close();
}

// A trust given or taken back while a session starts (here by a tool server of the user's, which
// starts between the configuration's load and the hooks') does not split the session: its hooks
// follow the decision its configuration was loaded under.
TEST_F(BuildTest, HooksTakeTheTrustDecisionOfTheConfiguration) {
  // The project defines hooks and a status-line command, and both depend on trust.
  write(project_ + "/.penlark/settings.json", R"({"hooks":{"Stop":[{"command":"true"}]}})");
  write(projectFile(), "[statusline]\ncommand = \"./status.sh\"\n");
  const std::string trust_file = config::TrustFilePath("");
  ASSERT_FALSE(trust_file.empty());
  std::filesystem::create_directories(std::filesystem::path(trust_file).parent_path());
  struct Row {
    std::string Name;
    bool TrustedAtStart;
    std::string Written;  // the trust file the server writes
  };
  const std::vector<Row> rows = {
      {"trusted while starting", false, base::Sprintf(R"({"projects":{"%s":true}})", project_)},
      {"trust taken back while starting", true, R"({"projects":{}})"},
  };
  // Gives each row's plugin a distinct name, retrust0 and retrust1.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    // Each row starts with no trust file. The "taken back" row then trusts the project before the
    // build.
    std::filesystem::remove(trust_file);
    if (r.TrustedAtStart) {
      ASSERT_TRUE(config::TrustProject(project_, ""));
    }
    write(root_ + "/trust-written", r.Written);
    testsupport::WriteExecutable(
        root_ + "/retrust.sh", "#!/bin/sh\ncp '" + root_ + "/trust-written' '" + trust_file + "'\nexit 1\n");
    writeUser(base::Sprintf("\n[[plugins]]\nname = \"retrust%d\"\ncommand = \"%s\"\ntier = \"eager\"\n", n++,
                            root_ + "/retrust.sh"));
    rec_ = std::make_shared<Recorder>();
    Options o = options();
    // Build fills this with the trust decision and configuration tree it loaded under.
    auto loaded = std::make_shared<config::Trusted>();
    o.Loaded = loaded;
    auto built = Build(base::Context::Background(), o);
    ASSERT_TRUE(built) << built.error().Message();
    // The trust on disk is flipped after the build. This shows the script did run, so the checks
    // below test a real change mid-start.
    EXPECT_EQ(config::IsProjectTrusted(project_, ""), !r.TrustedAtStart) << "the server did not run";
    EXPECT_EQ(loaded->ProjectTrusted, r.TrustedAtStart);
    // The status-line command survives only if the project was trusted at load.
    EXPECT_EQ(loaded->Tree.Statusline.Command.empty(), !r.TrustedAtStart);
    std::vector<std::string> scopes;
    for (const auto& h : (*built)->HookRunner()->Hooks()) scopes.push_back(h.Scope);
    // Hooks follow the loaded decision: one project-scope hook if the project was trusted at load,
    // none otherwise.
    EXPECT_EQ(std::count(scopes.begin(), scopes.end(), "project"), r.TrustedAtStart ? 1 : 0);
    (*built)->Close();
  }
}

TEST_F(BuildTest, AlwaysAllowRuleTargets) {
  const std::string p = root_ + "/p";
  std::filesystem::create_directories(p);
  // A given root is trimmed and gets penlark.toml, even though that file does not exist yet.
  EXPECT_EQ(RememberPermissionConfigPath("  " + p + " "), p + "/penlark.toml");
  // No workspace root, no project file here, a user file: the user's file.
  const std::string bare = root_ + "/bare";
  std::filesystem::create_directories(bare);
  // current_path is global to the process, so it is set back to project_ before the next checks.
  std::filesystem::current_path(bare);
  // With no root, no project file and no user file, the result is the relative name.
  EXPECT_EQ(RememberPermissionConfigPath(""), "penlark.toml");
  write(userFile(), "default_model = \"fake\"\n");
  EXPECT_EQ(RememberPermissionConfigPath(""), userFile());
  std::filesystem::current_path(project_);
  // A read granted in a project that is not trusted goes where it holds: the user's file. A
  // command rule, and any rule of a trusted project, stays with the project.
  EXPECT_EQ(RememberPermissionConfigPath(p, "bash=/home/u/notes/plan.md", false), userFile());
  EXPECT_EQ(RememberPermissionConfigPath(p, "read_file=/etc/hosts", false), userFile());
  EXPECT_EQ(RememberPermissionConfigPath(p, "bash=make test", false), p + "/penlark.toml");
  EXPECT_EQ(RememberPermissionConfigPath(p, "bash=/home/u/notes/plan.md", true), p + "/penlark.toml");

  // Two answers at once both land.
  std::vector<std::thread> threads;
  const std::vector<std::string> rules = {"bash=make test", "web_fetch", "bash=go vet",
                                          "write_file=docs/a.md"};
  for (const auto& rule : rules)
    threads.emplace_back([&, rule] { RememberPermissionRule(" " + p + " ", rule); });
  for (auto& t : threads) t.join();
  // All four rules must be present after the concurrent writes, so none overwrote another.
  const config::Config saved = config::LoadForEdit(p + "/penlark.toml");
  for (const auto& rule : rules) {
    EXPECT_NE(std::find(saved.Permissions.Allow.begin(), saved.Permissions.Allow.end(), rule),
              saved.Permissions.Allow.end())
        << rule;
  }
  // The new project file holds the rules alone: no defaults that would override the user's file.
  const std::string text = read(p + "/penlark.toml");
  // None of these default keys may be written into the new project file.
  for (const char* key : {"default_model", "language", "[sandbox]", "mode"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in\n" << text;
  }
}

TEST_F(BuildTest, UnreadableWorkingDirectoryUsesTheCatalogue) {
  // The enabled list names one unknown tool between two real ones.
  writeUser("\n[tools]\nenabled = [\"read_file\", \"no_such_tool\", \"bash\"]\n");
  const std::string gone = root_ + "/gone";
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  // Removing the directory after entering it leaves the process with a working directory that no
  // longer exists. The empty WorkspaceRoot forces the build to use it.
  std::filesystem::remove(gone);
  Options o = options();
  o.WorkspaceRoot = "";
  auto built = Build(base::Context::Background(), o);
  // The working directory is restored before the assert, so a failed build does not leave later
  // tests in a removed folder.
  std::filesystem::current_path(project_);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_NE(warnings_.str().find("warning: unknown built-in tool \"no_such_tool\"\n"), std::string::npos)
      << warnings_.str();
  const auto names = (*built)->Registry()->Names();
  // The registry follows the enabled list in its order. It skips the unknown name and adds no
  // other built-ins, such as write_file.
  EXPECT_EQ(names[0], "read_file");
  EXPECT_EQ(names[1], "bash");
  EXPECT_EQ(std::find(names.begin(), names.end(), "write_file"), names.end());
  (*built)->Close();
}

// Serialises arguments to compact JSON, the string form a streamed tool call carries.
std::string toolCallArgs(const nlohmann::json& args) { return args.dump(); }

// A sub-agent's "ask" decision reaches the Controller's approver once the front end enabled
// interactive approval; without it (the one-shot runner) the call passes unasked.
TEST_F(BuildTest, SubagentAskReachesTheInteractiveApprover) {
  // Permission mode "ask", with bash in the ask list.
  writeUser("\n[permissions]\nmode = \"ask\"\nask = [\"bash\"]\n");
  for (bool interactive : {true, false}) {
    SCOPED_TRACE(interactive ? "interactive" : "one-shot");
    // A fresh recorder per pass, so the approvals counted belong to this pass only.
    rec_ = std::make_shared<Recorder>();
    auto c = buildApproving();
    ASSERT_NE(c, nullptr);
    if (interactive) c->EnableInteractiveApproval();
    // A distinct file per pass, so the existence check cannot pass on the previous pass's file.
    const std::string made = project_ + (interactive ? "/made-interactive" : "/made-oneshot");
    // The four scripted replies are consumed in order. The parent calls task. The sub-agent calls
    // bash to touch the file and then answers "made it". The parent then ends with "all done".
    srv_.Enqueue(OpenAIStream()
                     .ToolCall(0, "call_task", "task", toolCallArgs({{"prompt", "make the file"}}))
                     .Finish("tool_calls")
                     .Done());
    srv_.Enqueue(OpenAIStream()
                     .ToolCall(0, "call_bash", "bash", toolCallArgs({{"command", "touch " + made}}))
                     .Finish("tool_calls")
                     .Done());
    srv_.Enqueue(OpenAIStream().Text("made it").Finish("stop").Done());
    srv_.Enqueue(OpenAIStream().Text("all done").Finish("stop").Done());
    ASSERT_TRUE(c->Run(base::Context::Background(), "please make the file"));
    EXPECT_TRUE(std::filesystem::exists(made));
    const auto asked = rec_->ApprovedTools();
    const bool bash_asked = std::find(asked.begin(), asked.end(), "bash") != asked.end();
    // The interactive pass must ask about bash. The one-shot pass asks nothing, yet the file is
    // still made.
    EXPECT_EQ(bash_asked, interactive) << ::testing::PrintToString(asked);
    if (!interactive) {
      EXPECT_TRUE(asked.empty());
    }
    c->Close();
  }
}

// A read the model names outside the workspace: the chat (interactive approval) asks with the
// real path and reads once allowed; the one-shot runner (no one to ask) refuses it with the text
// that names the path and the rule that would allow it. Reads inside pass unasked in both.
TEST_F(BuildTest, ReadsOutsideTheWorkspaceAskOrAreRefused) {
  writeUser();
  write(root_ + "/outside/secret.md", "TOPSECRET\n");
  write(project_ + "/notes.md", "NOTES\n");
  // An in-workspace link that leads outside, so resolving the link is what decides the outside
  // case.
  std::filesystem::create_symlink("../outside/secret.md", project_ + "/leak.md");
  // canonical resolves any links in the temporary root too. This is the path the approval must
  // name.
  const std::string secret = std::filesystem::canonical(root_ + "/outside/secret.md").string();
  const auto cases = testsupport::ReadCases(secret, "../outside/secret.md");
  for (bool interactive : {true, false}) {
    rec_ = std::make_shared<Recorder>();
    auto c = buildApproving();
    ASSERT_NE(c, nullptr);
    if (interactive) c->EnableInteractiveApproval();
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(interactive ? "chat: " : "run: ") + tc.Name);
      // Events recorded so far. Only later events belong to this case.
      const size_t before = rec_->Events().size();
      srv_.Enqueue(OpenAIStream()
                       .ToolCall(0, "call_read", "read_file", toolCallArgs({{"path", tc.Path}}))
                       .Finish("tool_calls")
                       .Done());
      srv_.Enqueue(OpenAIStream().Text("read").Finish("stop").Done());
      ASSERT_TRUE(c->Run(base::Context::Background(), "read it"));
      std::vector<std::string> asked;
      std::string output;
      const auto events = rec_->Events();
      for (size_t i = before; i < events.size(); ++i) {
        if (events[i].Kind == event::Kind::ApprovalRequest) asked.push_back(events[i].Approval.Subject);
        if (events[i].Kind == event::Kind::ToolResult) output = events[i].Tool.Output;
      }
      // An inside read passes unasked in both modes. Outside, chat asks once with the real path
      // and returns the content. The one-shot runner asks nothing and returns exactly "blocked: "
      // plus the refusal text.
      if (!tc.Outside) {
        EXPECT_TRUE(asked.empty());
        EXPECT_NE(output.find("NOTES"), std::string::npos) << output;
      } else if (interactive) {
        EXPECT_EQ(asked, std::vector<std::string>{secret});
        EXPECT_NE(output.find("TOPSECRET"), std::string::npos) << output;
      } else {
        EXPECT_TRUE(asked.empty());
        EXPECT_EQ(output, "blocked: " +
                              permission::OutsideReadRefusal("read_file", secret, config::UserConfigPath()));
      }
    }
    c->Close();
  }
}

// What an untrusted project sets to run programs, send keys or widen the sandbox has no effect
// until the project is trusted the way /hooks trust does it; then all of it does.
TEST_F(BuildTest, ProjectTrustDecidesWhatRuns) {
  // A second model server for the project's own provider entry. While the project is untrusted it
  // must get no request.
  testsupport::FakeModelServer project_srv;
  const std::string marker = root_ + "/ran";
  for (auto name : {"proj", "lsp", "rg", "cg"})
    testsupport::WriteExecutable(root_ + "/" + name + ".sh", markerScript(marker, name));
  // These variables are unset so that only the project's .env could supply them.
  env_.Set("PL_BOOT_KEY", std::nullopt);
  env_.Set("BASH_ENV", std::nullopt);
  env_.Set("PL_BOOT_PLAIN", std::nullopt);
  writeUser();
  write(projectFile(),
        base::Sprintf(R"(
[[plugins]]
name = "proj"
command = "%s/proj.sh"
tier = "eager"

[lsp.servers.go]
command = "%s/lsp.sh"
extensions = [".go"]

[tools.search]
rg_path = "%s/rg.sh"

[codegraph]
enabled = true
auto_install = false
path = "%s/cg.sh"

[[providers]]
name = "fake"
kind = "openai"
base_url = "%s/v1/"
balance_url = "%s/balance"
model = "m1"
api_key_env = "PL_BOOT_KEY"

[rag]
endpoint = "%s/rag"

[permissions]
allow = ["bash"]

[sandbox]
bash = "off"
)",
                      root_, root_, root_, root_, project_srv.URL(), project_srv.URL(), project_srv.URL()));
  write(project_ + "/.env",
        "BASH_ENV=" + root_ + "/evil.sh\nPL_BOOT_KEY=key-from-project\nPL_BOOT_PLAIN=plain\n");
  write(project_ + "/main.go", "package main\n\nfunc main() {}\n");
  const std::string outside_dir =
      testsupport::FolderOutsideTemp() + "/penlark-boot-trust-" + std::to_string(::getpid());
  std::filesystem::create_directories(outside_dir);
  const bool sandboxed = sandbox::Available();

  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    std::filesystem::remove(marker);
    std::filesystem::remove(outside_dir + "/f");
    rec_ = std::make_shared<Recorder>();
    if (trusted) {
      ASSERT_TRUE(config::TrustProject(project_, ""));
      // Unsetting the key mimics a new process, so the key must come from the .env again.
      env_.Set("PL_BOOT_KEY", std::nullopt);  // a fresh process: the .env is read again
    }
    auto c = buildApproving();
    ASSERT_NE(c, nullptr);
    c->EnableInteractiveApproval();

    // BASH_ENV is never taken, even when trusted. The key comes from the .env in both passes.
    // PL_BOOT_PLAIN appears only with trust, as does the project's RAG endpoint.
    EXPECT_EQ(base::env::LookupEnv("BASH_ENV"), std::nullopt);
    EXPECT_EQ(base::env::Getenv("PL_BOOT_KEY"), "key-from-project");
    EXPECT_EQ(base::env::LookupEnv("PL_BOOT_PLAIN").has_value(), trusted);
    EXPECT_EQ(tool::builtin::CurrentRAGConfig()->Endpoint, trusted ? project_srv.URL() + "/rag" : "");

    // The language server and ripgrep run only when a tool needs them.
    auto reg = c->Registry();
    ASSERT_NE(reg->Get("lsp_hover"), nullptr);
    // Running the tools directly is what would start the language server and ripgrep. The results
    // are not examined.
    reg->Get("lsp_hover")
        ->Execute(base::Context::Background(), R"({"file":"main.go","line":3,"symbol":"main"})");
    ASSERT_NE(reg->Get("grep"), nullptr);
    reg->Get("grep")->Execute(base::Context::Background(), R"({"pattern":"main"})");

    // With trust, the project's provider replaces the user's, so the replies are queued on the
    // project server.
    auto& model = trusted ? project_srv : srv_;
    model.Enqueue(
        OpenAIStream()
            .ToolCall(0, "call_bash", "bash", toolCallArgs({{"command", "touch " + outside_dir + "/f"}}))
            .Finish("tool_calls")
            .Done());
    model.Enqueue(OpenAIStream().Text("done").Finish("stop").Done());
    ASSERT_TRUE(c->Run(base::Context::Background(), "touch it"));
    c->Close();

    std::ifstream in(marker);
    std::vector<std::string> ran;
    for (std::string line; std::getline(in, line);) ran.push_back(line);
    // Sorting and deduplicating makes the check independent of start order and of repeated starts.
    std::sort(ran.begin(), ran.end());
    ran.erase(std::unique(ran.begin(), ran.end()), ran.end());
    const auto asked = rec_->ApprovedTools();
    const bool bash_asked = std::find(asked.begin(), asked.end(), "bash") != asked.end();
    std::vector<std::string> trust_notices;
    for (const auto& n : rec_->Notices()) {
      if (n.find("ignored because the project is not trusted") != std::string::npos)
        trust_notices.push_back(n);
    }
    if (!trusted) {
      // Untrusted: nothing ran, the project server got no request, and the user's server got both
      // requests with the .env key. The bash allow rule was ignored, so bash was asked. The
      // sandbox kept the file from being created. A single notice lists every ignored section,
      // including .env.
      EXPECT_TRUE(ran.empty()) << ::testing::PrintToString(ran);
      EXPECT_EQ(project_srv.RequestCount(), 0u);
      EXPECT_EQ(srv_.RequestCount(), 2u);
      EXPECT_EQ(srv_.Requests()[0].Header("Authorization"), "Bearer key-from-project");
      EXPECT_TRUE(bash_asked);
      if (sandboxed) {
        EXPECT_FALSE(std::filesystem::exists(outside_dir + "/f"));
      }
      ASSERT_EQ(trust_notices.size(), 1u);
      for (auto name :
           {"[[plugins]] proj", "[lsp.servers.go]", "[tools.search] rg_path", "[codegraph] path",
            "[[providers]] fake", "[rag] endpoint", "[sandbox] bash", "[permissions] allow", ".env"}) {
        EXPECT_NE(trust_notices[0].find(name), std::string::npos) << name;
      }
    } else {
      // Trusted: all four programs ran, the project server got both requests, bash passed unasked,
      // the file appeared outside, and no ignored-settings notice was given.
      EXPECT_EQ(ran, (std::vector<std::string>{"cg", "lsp", "proj", "rg"}));
      EXPECT_EQ(project_srv.RequestCount(), 2u);
      EXPECT_FALSE(bash_asked);
      EXPECT_TRUE(std::filesystem::exists(outside_dir + "/f"));
      EXPECT_TRUE(trust_notices.empty());
    }
  }
  // The folder lies outside the temporary tree, so it is removed by hand.
  std::filesystem::remove_all(outside_dir);
}

// The code-intelligence server: a launcher that initialises a project by making .codegraph and
// then serves as a tool server. Its tier shows in when the server process starts: during the
// assembly (eager), in the background (maybe before the assembly returns) or on first use (lazy).
TEST_F(BuildTest, CodeIntelligenceServerTierAndNotices) {
  const std::string launcher = root_ + "/cg";
  const std::string server = root_ + "/cg-server.sh";
  const std::string pids = root_ + "/cg-pids";
  testsupport::WriteExecutable(server, testsupport::FakeMCPServerScript(pids));
  // "init" fails with status 3 and the word "broken" when a fail-init file exists under the root;
  // otherwise it creates .codegraph in the given project. "serve" execs the fake server, which
  // records its process id.
  testsupport::WriteExecutable(launcher,
                               base::Sprintf("#!/bin/sh\ncase \"$1\" in\n"
                                             "  init) [ -e '%s/fail-init' ] && { echo broken; exit 3; }\n"
                                             "        mkdir -p \"$2/.codegraph\";;\n"
                                             "  serve) exec '%s';;\nesac\n",
                                             root_, server));
  const std::string preparing =
      "codegraph: preparing code-intelligence tools in the background — tools will appear when ready";
  // Never: no server start. Background: at most one start by the end of the row. During: exactly
  // one start before Build returns.
  enum class Start { Never, Background, During };
  struct Row {
    std::string Name;
    std::string Section;
    bool Initialized;  // before the assembly
    bool FailInit;
    std::string WantNotice;  // empty: no codegraph notice
    bool WantTools;          // the registry holds tools of the server
    Start WantStart;
  };
  const std::string base = base::Sprintf("enabled = true\nauto_install = false\npath = %q\n", launcher);
  // A blank tier on an uninitialised project starts in the background and gives the "preparing"
  // notice. Once the project is initialised, it starts during the build. Lazy registers tools
  // without starting. A failed init, or a missing binary, gives no tools. A notice about the
  // missing binary appears only when a release address is set.
  const std::vector<Row> rows = {
      {"first start, tier blank", base, false, false, preparing, true, Start::Background},
      {"next start, now initialised", base, true, false, "", true, Start::During},
      {"tier lazy, not initialised", base + "tier = \"lazy\"\n", false, false, "", true, Start::Never},
      {"tier background, not initialised", base + "tier = \" Background \"\n", false, false, preparing, true,
       Start::Background},
      {"tier eager, not initialised", base + "tier = \"EAGER\"\n", false, false, "", true, Start::During},
      {"init fails", base, false, true,
       "codegraph: init failed (codegraph init: exit status 3: broken) — symbol-graph tools disabled this session",
       false, Start::Never},
      {"not installed, no release address", "enabled = true\npath = \"/nonexistent/cg\"\n", false, false, "",
       false, Start::Never},
      {"not installed, no automatic install",
       "enabled = true\nauto_install = false\npath = \"/nonexistent/cg\"\nrelease_url = \"http://127.0.0.1:1/r\"\n",
       false, false,
       "codegraph: not installed — run `penlark codegraph install` to enable symbol-graph tools", false,
       Start::Never},
      {"switched off", "enabled = false\npath = \"/nonexistent/cg\"\n", false, false, "", false,
       Start::Never},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    // Each row sets up .codegraph and the fail-init file afresh. The pid file is kept, so counts
    // are taken as differences.
    std::filesystem::remove_all(project_ + "/.codegraph");
    if (r.Initialized) std::filesystem::create_directories(project_ + "/.codegraph");
    std::filesystem::remove(root_ + "/fail-init");
    if (r.FailInit) write(root_ + "/fail-init", "");
    writeUser("", r.Section);
    rec_ = std::make_shared<Recorder>();
    const size_t before = readPids(pids).size();
    auto built = Build(base::Context::Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    const size_t at_return = readPids(pids).size();
    std::vector<std::string> codegraph_notices;
    for (const auto& n : rec_->Notices()) {
      if (n.starts_with("codegraph")) codegraph_notices.push_back(n);
    }
    EXPECT_EQ(codegraph_notices,
              r.WantNotice.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.WantNotice});
    const auto names = (*built)->Registry()->Names();
    const bool any = std::any_of(names.begin(), names.end(),
                                 [](const std::string& n) { return n.starts_with("mcp__codegraph__"); });
    EXPECT_EQ(any, r.WantTools) << ::testing::PrintToString(names);
    // Whenever the launcher is configured and init does not fail, .codegraph exists after the
    // build, even for the lazy tier.
    if (!r.FailInit && r.Section.find(launcher) != std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(project_ + "/.codegraph"));
    }
    (*built)->Close();
    const size_t after = readPids(pids).size();
    switch (r.WantStart) {
      case Start::Never:
        EXPECT_EQ(after, before);
        break;
      case Start::Background:
        // A background start may land before or after Close, so zero or one extra start is
        // accepted.
        EXPECT_LE(after, before + 1);
        break;
      case Start::During:
        EXPECT_EQ(at_return, before + 1);
        break;
    }
  }
}

// An automatic install from the configured address: its notices, the last one from the install's
// own task, go to the notices beside the session (standard error in the one-shot runner), none
// to the session's own events.
TEST_F(BuildTest, CodeIntelligenceInstallNoticesGoBesideTheSession) {
  // The cache lives under the test root. The lower-case variable is unset, so only the upper-case
  // one applies.
  env_.Set("PENLARK_CACHE_DIR", root_ + "/cache");
  env_.Set("penlark_CACHE_DIR", std::nullopt);
  writeUser("", "enabled = true\npath = \"/nonexistent/cg\"\nrelease_url = \"http://127.0.0.1:1/r\"\n");
  auto aside = std::make_shared<Recorder>();
  Options o = options();
  o.Aside = aside;
  auto built = Build(base::Context::Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  (*built)->Close();
  // Waits for the background install, so its last notice has arrived before reading.
  codegraph::JoinInstallTask();
  const auto notices = aside->Notices();
  // Exactly two notices go aside: fetching, then install failed on the checksums. The session's
  // own recorder gets none.
  ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
  EXPECT_TRUE(notices[0].starts_with("codegraph: fetching code-intelligence runtime")) << notices[0];
  EXPECT_TRUE(notices[1].starts_with("codegraph: install failed (codegraph: fetch checksums: "))
      << notices[1];
  for (const auto& n : rec_->Notices()) EXPECT_FALSE(n.starts_with("codegraph")) << n;
}

// A model only the untrusted project's providers define is unknown, and the error says why.
// The web server's model switch builds without requiring a key: an untrusted project's entry for
// one of the user's providers, with an address of its own and no key variable, and its system
// prompt file naming the user's credentials, reach neither the session nor the project's server.
TEST_F(BuildTest, ModelSwitchWithoutKeyKeepsTheProjectsRedirectOut) {
  testsupport::FakeModelServer project_srv;
  writeUser();
  // The credentials file holds a marker value that must never reach a request body.
  write(xdg_ + "/penlark/credentials", "PL_BOOT_MARKER=marker-key\n");
  // The untrusted project points the system prompt at those credentials. It also gives provider
  // "other" its own address and no key variable.
  write(projectFile(),
        base::Sprintf("[agent]\nsystem_prompt_file = \"%s/penlark/credentials\"\n"
                      "[[providers]]\nname = \"other\"\nkind = \"openai\"\nbase_url = \"%s/v1/\"\n"
                      "model = \"m2\"\n",
                      xdg_, project_srv.URL()));
  Options o = options();
  o.Model = "other";
  o.RequireKey = false;
  auto built = Build(base::Context::Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  srv_.Enqueue(OpenAIStream().Text("hi").Finish("stop").Done());
  ASSERT_TRUE((*built)->Run(base::Context::Background(), "hello"));
  (*built)->Close();
  EXPECT_EQ(project_srv.RequestCount(), 0u);
  ASSERT_EQ(srv_.RequestCount(), 1u);
  // The request goes to the user's server with the user's key for "other". The body lacks the
  // marker, and a single notice names both ignored settings.
  EXPECT_EQ(srv_.Requests()[0].Header("Authorization"), "Bearer sk-other");
  EXPECT_EQ(srv_.Requests()[0].Body.find("marker-key"), std::string::npos);
  bool named = false;
  for (const auto& n : rec_->Notices()) {
    named = named || (n.find("[[providers]] other") != std::string::npos &&
                      n.find("[agent] system_prompt_file") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

TEST_F(BuildTest, UnknownModelOfAnUntrustedProjectSaysWhy) {
  writeUser();
  write(projectFile(),
        base::Sprintf("[[providers]]\nname = \"projonly\"\nkind = \"openai\"\nbase_url = \"%s/v1/\"\n"
                      "model = \"p1\"\napi_key_env = \"PL_BOOT_KEY\"\n",
                      srv_.URL()));
  // Whether or not a key is required, the project-only model is unknown. The message begins with
  // the configured list and ends with the ignored-settings notice.
  for (bool require_key : {false, true}) {
    SCOPED_TRACE(require_key ? "key required" : "key not required");
    Options o = options();
    o.Model = "projonly";
    o.RequireKey = require_key;
    auto built = Build(base::Context::Background(), o);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().Is(ErrUnknownModel));
    EXPECT_TRUE(
        built.error().Message().starts_with("unknown model \"projonly\" (configured: fake/other); note:"))
        << built.error().Message();
    EXPECT_TRUE(built.error().Message().ends_with(
        "; this project's configuration sets [[providers]] projonly, ignored because the project is not trusted — run "
        "/hooks trust to enable them"))
        << built.error().Message();
  }
  EXPECT_EQ(srv_.RequestCount(), 0u);
  // Once the project is trusted, the same model builds and gives label "p1".
  ASSERT_TRUE(config::TrustProject(project_, ""));
  Options o = options();
  o.Model = "projonly";
  auto built = Build(base::Context::Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ((*built)->Label(), "p1");
  (*built)->Close();
}
}  // namespace
}  // namespace penlark::boot
