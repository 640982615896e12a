/*
 * Exercises the skill tools against skill files written under the fixture's home and project
 * directories, checking the exact text each call returns. The recorder runner logs each call as
 * "skill: task" and answers "answer to <task>", or fails when the task is "fail". Tests add or
 * remove files between building a tool and running it. This separates the checks made at creation
 * from the lookups made on each call.
 */
#include "skill/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "skill/fixture_test.h"

namespace penlark::skill {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

class SkillToolsTest : public testing::SkillDirTest {
 protected:
  // disabled names skills to hide; the cases below show that {"security-review"} drops that tool,
  // and that no_builtins leaves only the files on disk.
  std::shared_ptr<const Store> store(std::vector<std::string> disabled = {}, bool no_builtins = false) {
    return std::make_shared<Store>(Store::New(home_, proj_, {}, disabled, no_builtins, &warnings_));
  }
  // A runner that records its calls and answers with the task.
  SubagentRunner recorder() {
    return [this](const base::Context&, const Skill& s, const std::string& task) -> base::Result<std::string> {
      calls_.push_back(s.Name + ": " + task);
      if (task == "fail") return base::Fail("sub-agent: model unavailable");
      return "answer to " + task;
    };
  }

  // Folds the result into one string, prefixing errors with "error: ", so each case compares a
  // single value.
  static std::string run(tool::Tool& t, const std::string& args) {
    auto r = t.Execute(base::Context::Background(), args);
    return r.Err ? "error: " + r.Err->Message() : r.Output;
  }

  std::vector<std::string> calls_;
};

TEST_F(SkillToolsTest, RunSkill) {
  put("proj/.penlark/skills/notes.md", "---\ndescription: Note style\n---\nWrite notes.\n");
  const std::string notes_path = proj_ + "/.penlark/skills/notes.md";
  auto t = NewRunSkillTool(store(), recorder());
  struct Case {
    std::string Args;
    std::string Want;
    std::vector<std::string> Calls;
  };
  // The cases cover tag stripping, blank arguments, runner failure, unknown names, inline
  // rendering with and without arguments, and a wrongly typed name. The first case also checks
  // that " find X " reaches the runner trimmed.
  const std::vector<Case> cases = {
      {R"({"name":"explore [🧬 subagent]","arguments":" find X "})", "answer to find X", {"explore: find X"}},
      {R"({"name":"🧬 explore","arguments":"find X"})", "answer to find X", {"explore: find X"}},
      {R"({"name":"[🧬 subagent]","arguments":"find X"})",
       "error: run_skill requires a 'name' argument (got \"[🧬 subagent]\", which is just a marker/tag)",
       {}},
      {R"({"arguments":"find X"})", "error: run_skill requires a 'name' argument (got \"\", which is just a marker/tag)",
       {}},
      {R"({"name":"explore","arguments":" \n "})",
       "error: run_skill: skill \"explore\" is a subagent and requires 'arguments' — the subagent has no other "
       "context, so describe the concrete task",
       {}},
      {R"({"name":"explore","arguments":"fail"})", "error: sub-agent: model unavailable", {"explore: fail"}},
      {R"({"name":"nope"})",
       "error: unknown skill \"nope\" — available: explore, init, notes, research, review, security-review, test",
       {}},
      {R"({"name":"notes","arguments":"  be brief  "})",
       "<skill-pin name=\"notes\">\n# Skill: notes\n> Note style\n(scope: project · " + notes_path +
           ")\n\nWrite notes.\n\nArguments: be brief\n</skill-pin>",
       {}},
      {R"({"name":"notes"})",
       "<skill-pin name=\"notes\">\n# Skill: notes\n> Note style\n(scope: project · " + notes_path +
           ")\n\nWrite notes.\n</skill-pin>",
       {}},
      {R"({"name":5})", "error: invalid args: cannot read number \"name\" as a string", {}},
  };
  // calls_ is cleared per case, so errors raised before the runner is reached must leave it empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    calls_.clear();
    EXPECT_EQ(run(*t, c.Args), c.Want);
    EXPECT_EQ(calls_, c.Calls);
  }
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_EQ(t->Name(), "run_skill");

  // nullptr converts to an empty SubagentRunner, which the tool treats as having no runner.
  auto no_runner = NewRunSkillTool(store(), nullptr);
  EXPECT_EQ(
      run(*no_runner, R"({"name":"review","arguments":"the diff"})"),
      "error: run_skill: skill \"review\" is runAs=subagent but no subagent runner is configured in this session");
  // With notes removed and no built-ins, the store is empty and the placeholder text appears.
  stdfs::remove(notes_path);
  EXPECT_EQ(run(*NewRunSkillTool(store({}, true), nullptr), R"({"name":"x"})"),
            "error: unknown skill \"x\" — available: (none — no skills defined)");
}

TEST_F(SkillToolsTest, BuiltinSubagentToolsBindAtCreation) {
  auto names = [](const std::vector<std::shared_ptr<tool::Tool>>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->Name());
    return out;
  };
  auto all = BuiltinSubagentTools(store(), recorder());
  EXPECT_THAT(names(all), ElementsAre("explore", "research", "review", "security_review"));
  // The schema embeds TaskDesc as a JSON string, apostrophes included.
  EXPECT_EQ(all[3]->Schema(),
            R"({"type":"object","properties":{"task":{"type":"string","description":"Optional scope hint (e.g. )"
            R"('focus on token handling in internal/auth/') or 'full' for everything in the diff."}},)"
            R"("required":["task"]})");
  EXPECT_EQ(run(*all[3], R"({"task":"full"})"), "answer to full");
  // The security_review tool passes the store's security-review skill to the runner; the
  // hyphenated name shows up in the log.
  EXPECT_THAT(calls_, ElementsAre("security-review: full"));
  EXPECT_EQ(run(*all[0], R"({"task":"  "})"),
            "error: explore requires a non-empty 'task' argument — describe the concrete question");

  // Disabling one skill removes only its tool, and the remaining order is kept.
  EXPECT_THAT(names(BuiltinSubagentTools(store({"security-review"}), recorder())),
              ElementsAre("explore", "research", "review"));

  // A project skill named review that runs inline keeps the tool, which refuses to run it.
  put("proj/.penlark/skills/review.md", "---\ndescription: mine\n---\nLook.");
  auto overridden = BuiltinSubagentTools(store(), recorder());
  ASSERT_EQ(names(overridden).at(2), "review");
  EXPECT_EQ(run(*overridden[2], R"({"task":"general"})"),
            "error: review: skill \"review\" is overridden as inline; invoke it via run_skill instead");

  auto unbound = BuiltinSubagentTools(store(), nullptr);
  // A null runner passes creation, since existence is all that is checked, and fails only when
  // Execute runs.
  EXPECT_EQ(run(*unbound[0], R"({"task":"where"})"), "error: explore: no subagent runner is configured in this session");

  // Bound to a user skill that is later removed from disk.
  stdfs::remove(proj_ + "/.penlark/skills/review.md");
  put("proj/.penlark/skills/explore/SKILL.md", "---\ndescription: d\nagent: yes\n---\nDig.");
  // With no built-ins, explore comes from the user file alone, and only that tool is created.
  auto only_user = BuiltinSubagentTools(store({}, true), recorder());
  ASSERT_THAT(names(only_user), ElementsAre("explore"));
  stdfs::remove_all(proj_ + "/.penlark/skills/explore");
  // The file was removed after creation, so the per-call lookup fails even though creation found
  // it.
  EXPECT_EQ(run(*only_user[0], R"({"task":"where"})"),
            "error: explore: built-in skill \"explore\" is not registered");
}

TEST_F(SkillToolsTest, InstallSkillScopesAndResult) {
  std::vector<std::string> installed;
  auto t = NewInstallSkillTool(store(), [&](const std::string& name, const std::string& p, Scope scope) {
    installed.push_back(name + " " + p + " " + std::string(ScopeName(scope)));
  });
  EXPECT_THAT(t->Description(), HasSubstr("'project' (default) writes to <repo>/.penlark/skills/"));

  // Checks the normalisation: the name " drafts " is trimmed, the two-line description is joined
  // with one space, and the trailing blank lines of the body are cut.
  auto out = run(*t, R"({"name":" drafts ","description":"Draft\n  chapters","body":"Write.\n\n  \n"})");
  const std::string file = proj_ + "/.penlark/skills/drafts.md";
  EXPECT_EQ(out, R"({"name":"drafts","note":"Callable now via run_skill({name}) or /drafts. Appears in the pinned )"
                 R"(Skills index on the next launch.","ok":true,"path":")" +
                     file + R"(","runAs":"inline","scope":"project"})");
  EXPECT_EQ(read(file), "---\nname: drafts\ndescription: Draft chapters\n---\n\nWrite.\n");
  EXPECT_THAT(installed, ElementsAre("drafts " + file + " project"));

  // Runnable in the same turn: lookups read the disk.
  EXPECT_THAT(run(*NewRunSkillTool(store(), nullptr), R"({"name":"drafts"})"), StartsWith("<skill-pin name=\"drafts\">"));

  // A second install under the same name is refused, the first file is left as it was, and the
  // hook count stays at one.
  EXPECT_EQ(run(*t, R"({"name":"drafts","description":"again","body":"x"})"),
            "error: skill \"drafts\" already exists at " + file);
  EXPECT_EQ(read(file), "---\nname: drafts\ndescription: Draft chapters\n---\n\nWrite.\n");
  EXPECT_EQ(installed.size(), 1u);

  // Line breaks in model and in an allowedTools item are collapsed into their own header line, and
  // the empty list item is dropped. The file read back keeps runAs: subagent.
  run(*t, R"({"name":"dig","description":"d","body":"b","scope":"global","runAs":"subagent",)"
          R"("model":"fast\nrunAs: inline","allowedTools":[" read_file ","","grep\nagent: x"]})");
  const std::string dig = home_ + "/.penlark/skills/dig.md";
  EXPECT_EQ(read(dig),
            "---\nname: dig\ndescription: d\nrunAs: subagent\nmodel: fast runAs: inline\nallowed-tools: read_file, "
            "grep agent: x\n---\n\nb\n");
  auto s = store()->Read("dig");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RunAs, RunAs::Subagent);
  EXPECT_EQ(s->Model, "fast runAs: inline");
  EXPECT_THAT(s->AllowedTools, ElementsAre("read_file", "grep agent: x"));

  // An inline skill loses the model and allowedTools it was given.
  run(*t, R"({"name":"plain","description":"d","body":"b","runAs":"inline","model":"fast","allowedTools":["x"]})");
  EXPECT_EQ(read(proj_ + "/.penlark/skills/plain.md"), "---\nname: plain\ndescription: d\n---\n\nb\n");

  struct Case {
    std::string Args;
    std::string Want;
  };
  const std::vector<Case> refused = {
      {R"({"name":" ","description":"d","body":"b"})", "error: install_skill requires a non-empty 'name'"},
      {R"({"name":"n","description":" \n ","body":"b"})",
       "error: install_skill requires a non-empty 'description' — it is what appears in the Skills index"},
      {R"({"name":"n","description":"d","body":"  "})",
       "error: install_skill requires a non-empty 'body' — the playbook the skill executes"},
      {R"({"name":"../n","description":"d","body":"b"})",
       "error: invalid skill name \"../n\" — use letters, digits, '_', '-', '.'"},
      {R"({"name":"n","description":"d","body":"b","allowedTools":"read_file"})",
       "error: invalid args: cannot read string \"allowedTools\" as a list of strings"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Args);
    // Only the prefix is compared, so a message may carry more text after the expected part.
    EXPECT_EQ(run(*t, c.Args).substr(0, c.Want.size()), c.Want);
  }
}

TEST_F(SkillToolsTest, InstallSkillWithoutAWorkspace) {
  // Without a workspace, the description offers only global, the default scope is global, and an
  // explicit project scope is refused.
  auto t = NewInstallSkillTool(std::make_shared<Store>(storeWithoutWorkspace()));
  EXPECT_THAT(t->Description(),
              ::testing::EndsWith("'global' (only option — no project workspace) writes to ~/.penlark/skills/."));
  EXPECT_THAT(run(*t, R"({"name":"a","description":"d","body":"b"})"), HasSubstr(R"("scope":"global")"));
  EXPECT_TRUE(stdfs::exists(home_ + "/.penlark/skills/a.md"));
  EXPECT_EQ(run(*t, R"({"name":"b","description":"d","body":"b","scope":"project"})"),
            "error: install_skill: scope='project' requires a workspace — use scope='global'");
}

}  // namespace
}  // namespace penlark::skill
