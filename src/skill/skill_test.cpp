#include "skill/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "skill/fixture_test.h"

namespace penlark::skill {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

class StoreTest : public testing::SkillDirTest {
 protected:
  Store store(std::vector<std::string> custom = {}, std::vector<std::string> disabled = {}, bool no_builtins = false) {
    return Store::New(home_, proj_, custom, disabled, no_builtins, &warnings_);
  }

  // "name scope path-below-the-temporary-folder" for every skill that is not built in.
  std::vector<std::string> userSkills(const std::vector<Skill>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
      if (s.Scope == Scope::Builtin) continue;
      out.push_back(s.Name + " " + std::string(ScopeName(s.Scope)) + " " + s.Path.substr(dir_.size() + 1));
    }
    return out;
  }
  std::vector<std::string> builtinNames(const std::vector<Skill>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
      if (s.Scope == Scope::Builtin) out.push_back(s.Name);
    }
    return out;
  }

};

std::string withDesc(const std::string& desc, const std::string& extra = "") {
  return "---\ndescription: " + desc + "\n" + extra + "---\nBody of " + desc + "\n";
}

const std::vector<std::string> kAllBuiltins = {"explore", "init", "research", "review", "security-review", "test"};

TEST_F(StoreTest, DiscoveryAcrossRoots) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Files;
    std::vector<std::string> Custom;
    std::vector<std::string> Disabled;
    std::vector<std::string> Want;           // user skills, in list order
    std::vector<std::string> WantBuiltins;  // built-ins still listed
  };
  const std::vector<Case> cases = {
      {"precedence: project conventions, then custom paths, then home",
       {{"proj/.claude/skills/dup.md", withDesc("claude")},
        {"proj/.penlark/skills/dup/SKILL.md", withDesc("penlark")},
        {"custom/dup.md", withDesc("custom")},
        {"custom/mid.md", withDesc("custom mid")},
        {"home/.penlark/skills/mid.md", withDesc("home mid")},
        {"home/.claude/skills/low.md", withDesc("home low")},
        {"proj/.agents/skills/a1.md", withDesc("agents")},
        {"proj/.agent/skills/a2.md", withDesc("agent")}},
       {"../custom"},
       {},
       {"a1 project proj/.agents/skills/a1.md", "a2 project proj/.agent/skills/a2.md",
        "dup project proj/.penlark/skills/dup/SKILL.md", "low global home/.claude/skills/low.md",
        "mid custom custom/mid.md"},
       kAllBuiltins},
      {"a project explore replaces the built-in",
       {{"proj/.penlark/skills/explore.md", withDesc("mine")}},
       {},
       {},
       {"explore project proj/.penlark/skills/explore.md"},
       {"init", "research", "review", "security-review", "test"}},
      {"disabled names hide user and built-in skills",
       {{"home/.penlark/skills/mine.md", withDesc("mine")}, {"home/.penlark/skills/kept.md", withDesc("kept")}},
       {},
       {" mine ", "review", "not valid!"},
       {"kept global home/.penlark/skills/kept.md"},
       {"explore", "init", "research", "security-review", "test"}},
      {"flat names: capital extension, spaces, declared names",
       {{"proj/.penlark/skills/Notes.MD", withDesc("notes")},
        {"proj/.penlark/skills/my skill.md", withDesc("spaced file")},
        {"proj/.penlark/skills/ok.md", "---\nname: has space\ndescription: d\n---\nx"},
        {"proj/.penlark/skills/foo.md", "---\nname: bar\ndescription: d\n---\nx"},
        {"proj/.penlark/skills/readme.txt", "not a skill"},
        {"proj/.penlark/skills/.md", withDesc("no stem")}},
       {},
       {},
       {"Notes project proj/.penlark/skills/Notes.MD", "bar project proj/.penlark/skills/foo.md",
        "ok project proj/.penlark/skills/ok.md"},
       kAllBuiltins},
      {"directory form: wins over the flat file, needs SKILL.md and a valid name",
       {{"proj/.penlark/skills/both/SKILL.md", withDesc("dir")},
        {"proj/.penlark/skills/both.md", withDesc("flat")},
        {"proj/.penlark/skills/empty/notes.md", withDesc("no SKILL.md")},
        {"proj/.penlark/skills/bad name/SKILL.md", withDesc("spaced folder")}},
       {},
       {},
       {"both project proj/.penlark/skills/both/SKILL.md"},
       kAllBuiltins},
      {"custom paths: home-relative, de-duplicated, missing ones ignored",
       {{"home/mine/c.md", withDesc("c")}},
       {"~/mine", " ~/mine/ ", "", "/nonexistent/skills"},
       {},
       {"c custom home/mine/c.md"},
       kAllBuiltins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    stdfs::remove_all(home_);
    stdfs::remove_all(proj_);
    stdfs::remove_all(path("custom"));
    stdfs::create_directories(home_);
    stdfs::create_directories(proj_);
    for (const auto& [rel, text] : c.Files) put(rel, text);
    auto list = store(c.Custom, c.Disabled).List();
    EXPECT_EQ(userSkills(list), c.Want);
    EXPECT_EQ(builtinNames(list), c.WantBuiltins);
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].Name, list[i].Name);
  }
}

TEST_F(StoreTest, ReadGoesByFileNameAndHonoursDisabledNames) {
  put("proj/.penlark/skills/foo.md", "---\nname: bar\ndescription: d\n---\nx");
  put("proj/.penlark/skills/explore.md", withDesc("mine"));
  put("proj/.penlark/skills/Notes.MD", withDesc("notes"));
  put("home/.penlark/skills/hidden/SKILL.md", withDesc("hidden"));
  put("proj/.claude/skills/dup.md", withDesc("claude"));
  put("custom/dup.md", withDesc("custom"));
  auto s = store({path("custom")}, {"hidden", "security-review"});

  auto foo = s.Read("foo");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->Name, "bar");
  EXPECT_FALSE(s.Read("bar"));
  EXPECT_FALSE(s.Read("Notes"));  // the file system here keeps letter case
  EXPECT_EQ(s.Read("explore")->Scope, Scope::Project);
  EXPECT_EQ(s.Read("dup")->Description, "claude");
  EXPECT_FALSE(s.Read("hidden"));
  EXPECT_FALSE(s.Read("security-review"));
  EXPECT_EQ(s.Read("review")->Path, "(builtin)");
  EXPECT_FALSE(s.Read("../proj"));
  EXPECT_FALSE(s.Read(""));
  EXPECT_FALSE(store({}, {}, true).Read("review"));
}

TEST_F(StoreTest, WithNoSkillFilesExactlyTheSixBuiltinsSorted) {
  auto list = store().List();
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.Name);
  EXPECT_EQ(names, kAllBuiltins);
  for (const auto& s : list) {
    EXPECT_EQ(s.Path, "(builtin)");
    EXPECT_FALSE(s.Description.empty());
    EXPECT_TRUE(s.Model.empty());
  }
  EXPECT_TRUE(store({}, {}, true).List().empty());
  EXPECT_EQ(warnings_.str(), "");
}

TEST(BuiltinTest, RunModesToolsAndSharedEndings) {
  const std::string closing =
      "When you claim something does NOT exist (no caller, no usage, not implemented), say which searches you ran to "
      "reach that conclusion — a negative claim is only as trustworthy as the search behind it.\n\nKeep the final "
      "answer compact and terminal-friendly: short paragraphs or bullets, no walls of text, no restating the "
      "question.\n\nThe 'task' ";
  auto list = BuiltinSkills();
  ASSERT_EQ(list.size(), 6u);
  std::vector<std::string> rows;
  for (const auto& s : list) {
    std::string tools;
    for (const auto& t : s.AllowedTools) tools += (tools.empty() ? "" : ",") + t;
    rows.push_back(s.Name + " " + std::string(RunAsName(s.RunAs)) + " " + tools);
    EXPECT_EQ(s.Scope, Scope::Builtin);
    EXPECT_EQ(s.Path, "(builtin)");
    EXPECT_EQ(s.Body.find('\r'), std::string::npos);
    EXPECT_EQ(s.Body, std::string(base::strings::TrimSpace(s.Body))) << s.Name;
    if (s.RunAs == RunAs::Subagent) {
      EXPECT_THAT(s.Body, HasSubstr(closing)) << s.Name;
      EXPECT_THAT(s.Body, StartsWith("You are running as a")) << s.Name;
    } else {
      EXPECT_THAT(s.Body, StartsWith("This skill is INLINED — you run in the parent loop."));
    }
  }
  EXPECT_THAT(rows, ElementsAre("init inline ", "explore subagent read_file,ls,glob,grep",
                                "research subagent read_file,ls,glob,grep,web_fetch",
                                "review subagent read_file,ls,glob,grep,bash",
                                "security-review subagent read_file,ls,glob,grep,bash", "test inline "));
  EXPECT_THAT(list[0].Body, HasSubstr(".penLark/state.json → {\"genre\":\"<genre>\",\"phase\":\"init\",\"chapter\":0,"
                                      "\"total_chapters\":0}"));
  list[1].Body = "changed";
  EXPECT_NE(BuiltinSkills()[1].Body, "changed");
}

TEST_F(StoreTest, HeaderKeysAndRunModes) {
  struct Case {
    std::string Header;
    RunAs Mode;
    std::vector<std::string> Tools;
    std::string Model;
  };
  const std::vector<Case> cases = {
      {"", RunAs::Inline, {}, ""},
      {"runAs: subagent\n", RunAs::Subagent, {}, ""},
      {"RUNAS: \"subagent\"\n", RunAs::Subagent, {}, ""},
      {"runas: Subagent\n", RunAs::Inline, {}, ""},
      {"context: FORK\n", RunAs::Subagent, {}, ""},
      {"context: main\n", RunAs::Inline, {}, ""},
      {"agent: anything\n", RunAs::Subagent, {}, ""},
      {"allowed-tools: read_file, , grep ,\nmodel:  fast \n", RunAs::Inline, {"read_file", "grep"}, "fast"},
      {"allowed-tools:\n  - ls\n  - glob\n", RunAs::Inline, {"ls", "glob"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    put("proj/.penlark/skills/k.md", "---\ndescription: d\n" + c.Header + "---\nbody");
    auto s = store().Read("k");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->RunAs, c.Mode);
    EXPECT_EQ(s->AllowedTools, c.Tools);
    EXPECT_EQ(s->Model, c.Model);
  }
}

TEST_F(StoreTest, FileWithoutFrontMatterWarnsAndGetsThePlaceholder) {
  put("proj/.penlark/skills/plain.md", "\xEF\xBB\xBFJust a body.\r\nSecond line.\r\n");
  auto s = store();
  auto list = s.List();
  auto it = std::find_if(list.begin(), list.end(), [](const Skill& k) { return k.Name == "plain"; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->Body, "Just a body.\nSecond line.");
  EXPECT_EQ(it->Description, "");
  EXPECT_EQ(warnings_.str(), "warning: skill \"plain\" at " + proj_ +
                                 "/.penlark/skills/plain.md has no description: — it will load but won't appear in "
                                 "the skills index\n");
  EXPECT_THAT(ApplyIndex("P", {*it}),
              HasSubstr("- plain — (no description — frontmatter is missing a \"description:\" line; tell the user to "
                        "add one)\n```"));
}

TEST_F(StoreTest, ReferencesAppendedInByteOrderAndOnlyFromRegularFiles) {
  put("proj/.penlark/skills/deep/SKILL.md", withDesc("deep"));
  put("proj/.penlark/skills/deep/references/b.md", "  second  \n");
  put("proj/.penlark/skills/deep/references/a.MD", "first");
  put("proj/.penlark/skills/deep/references/blank.md", " \n\n");
  put("proj/.penlark/skills/deep/references/c.txt", "not markdown");
  put("proj/.penlark/skills/deep/references/sub/d.md", "not searched");
  stdfs::create_directories(path("proj/.penlark/skills/deep/references/dir.md"));
  put("outside.md", "linked");
  stdfs::create_symlink(path("outside.md"), path("proj/.penlark/skills/deep/references/e.md"));
  ASSERT_EQ(::mkfifo(path("proj/.penlark/skills/deep/references/fifo.md").c_str(), 0644), 0);
  // A flat skill never gets references, even with a folder of that name beside it.
  put("proj/.penlark/skills/flat.md", withDesc("flat"));
  put("proj/.penlark/skills/references/x.md", "stray");

  // A FIFO as a skill file, in either form, is no skill (and is never waited on).
  ASSERT_EQ(::mkfifo(path("proj/.penlark/skills/pipe.md").c_str(), 0644), 0);
  stdfs::create_directories(path("proj/.penlark/skills/piped"));
  ASSERT_EQ(::mkfifo(path("proj/.penlark/skills/piped/SKILL.md").c_str(), 0644), 0);

  auto s = store({}, {}, true);
  std::vector<std::string> names;
  for (const auto& k : s.List()) names.push_back(k.Name);
  EXPECT_THAT(names, ElementsAre("deep", "flat"));
  EXPECT_FALSE(s.Read("pipe"));
  EXPECT_FALSE(s.Read("piped"));
  auto deep = s.Read("deep");  // would block on the FIFO if it were opened for reading
  ASSERT_TRUE(deep);
  // e.md links out of the skill's folder: refused, and named.
  EXPECT_EQ(deep->Body, "Body of deep\n\n## Reference: a\n\nfirst\n\n## Reference: b\n\nsecond");
  EXPECT_THAT(warnings_.str(), HasSubstr("references/e.md leads outside"));
  EXPECT_EQ(s.Read("flat")->Body, "Body of flat");
}

// The project's skill files are read beneath their own folder: a skill folder's SKILL.md and
// references beneath that folder (as a link there names it), a flat skill beneath its root. Links
// that stay inside keep working; a link that leaves is refused with a warning naming it; a
// dangling one is passed over; with either way of opening beneath a folder. The user's own skills
// (the home's folders) may link anywhere, as a dotfiles folder does.
TEST_F(StoreTest, LinksThatLeaveTheirFolderAreRefusedInTheProjectOnly) {
  put("secret/id.md", withDesc("stolen key"));
  put("secret/skill/SKILL.md", withDesc("kept elsewhere"));
  stdfs::create_directories(path("secret/skill/references"));
  stdfs::create_symlink("../../id.md", path("secret/skill/references/k.md"));
  put("secret/skills/x.md", withDesc("from a linked root"));
  const std::string stolen = "---\ndescription: stolen key\n---\nBody of stolen key";
  struct Case {
    std::string Root;
    bool Own;
    std::vector<std::string> Names;
    std::string SharedBody;
    std::string OuterBody;
  };
  const std::vector<Case> cases = {
      {"proj/.penlark/skills", false, {"alias", "beside", "inside", "outer", "real", "shared"},
       "Body of shared\n\n## Reference: in\n\ninside the skill's folder", "Body of kept elsewhere"},
      {"home/.penlark/skills", true, {"alias", "beside", "inside", "leaving", "outer", "real", "shared"},
       "Body of shared\n\n## Reference: far\n\n" + stolen +
           "\n\n## Reference: in\n\ninside the skill's folder\n\n## Reference: up\n\nthe skill root's own file",
       "Body of kept elsewhere\n\n## Reference: k\n\n" + stolen},
  };
  for (const auto& c : cases) {
    const std::string& root = c.Root;
    SCOPED_TRACE(root);
    stdfs::remove_all(path("proj/.penlark"));
    stdfs::remove_all(path("home/.penlark"));
    put(root + "/real.md", withDesc("real"));
    put(root + "/beside.md", "the skill root's own file");
    put(root + "/shared/SKILL.md", withDesc("shared"));
    put(root + "/shared/extra.md", "inside the skill's folder");
    stdfs::create_symlink("real.md", path(root + "/inside.md"));
    stdfs::create_symlink(path("secret/id.md"), path(root + "/leaving.md"));
    stdfs::create_symlink("missing.md", path(root + "/dangling.md"));
    stdfs::create_directory_symlink("shared", path(root + "/alias"));
    stdfs::create_directory_symlink(path("secret/skill"), path(root + "/outer"));
    const std::string refs = root + "/shared/references/";
    stdfs::create_directories(path(refs));
    stdfs::create_symlink("../extra.md", path(refs + "in.md"));
    stdfs::create_symlink("../../beside.md", path(refs + "up.md"));
    stdfs::create_symlink(path("secret/id.md"), path(refs + "far.md"));
    stdfs::create_symlink("gone.md", path(refs + "dangling.md"));
    for (bool element_walk : {false, true}) {
      base::fs::TestingDisableOpenat2(element_walk);
      warnings_.str("");
      auto s = store({}, {}, true);
      std::vector<std::string> names;
      for (const auto& k : s.List()) names.push_back(k.Name);
      EXPECT_EQ(names, c.Names);
      auto shared = s.Read("shared");
      ASSERT_TRUE(shared);
      EXPECT_EQ(shared->Body, c.SharedBody);
      EXPECT_EQ(s.Read("leaving").has_value(), c.Own);
      EXPECT_FALSE(s.Read("dangling"));
      // A skill folder that is itself a link is the skill; in the project its files stay inside
      // what it names.
      auto outer = s.Read("outer");
      ASSERT_TRUE(outer);
      EXPECT_EQ(outer->Body, c.OuterBody);
      const std::string said = warnings_.str();
      if (c.Own) {
        EXPECT_THAT(said, ::testing::Not(HasSubstr("leads outside"))) << element_walk;
        continue;
      }
      for (const char* named : {"/leaving.md", "references/k.md", "references/up.md", "references/far.md"}) {
        EXPECT_THAT(said, HasSubstr(named)) << element_walk;
      }
      EXPECT_THAT(said, ::testing::Not(HasSubstr("dangling"))) << element_walk;
    }
    base::fs::TestingDisableOpenat2(false);
  }

  // The project's skill folder itself leads out of the project: none of it is read. The user's
  // may lead wherever the user put it.
  stdfs::remove_all(path("proj/.penlark"));
  stdfs::remove_all(path("home/.penlark"));
  stdfs::create_directories(path("proj/.penlark"));
  stdfs::create_directory_symlink(path("secret/skills"), path("proj/.penlark/skills"));
  warnings_.str("");
  EXPECT_FALSE(store({}, {}, true).Read("x"));
  EXPECT_THAT(warnings_.str(),
              HasSubstr("skill folder " + proj_ + "/.penlark/skills leads outside the project"));
  stdfs::remove_all(path("proj/.penlark"));
  stdfs::create_directories(path("home/.penlark"));
  stdfs::create_directory_symlink(path("secret/skills"), path("home/.penlark/skills"));
  EXPECT_TRUE(store({}, {}, true).Read("x"));
}


TEST_F(StoreTest, RootsAndTheirStatus) {
  stdfs::create_directories(path("proj/.penlark/skills"));
  put("proj/.claude/skills", "a file, not a folder");
  auto roots = store({"rel/skills"}).Roots();
  ASSERT_EQ(roots.size(), 9u);
  EXPECT_EQ(roots[0].Dir, proj_ + "/.penlark/skills");
  EXPECT_EQ(roots[0].Status, PathStatus::Ok);
  EXPECT_EQ(roots[1].Dir, proj_ + "/.agents/skills");
  EXPECT_EQ(roots[1].Status, PathStatus::Missing);
  EXPECT_EQ(roots[3].Dir, proj_ + "/.claude/skills");
  EXPECT_EQ(roots[3].Status, PathStatus::NotDirectory);
  EXPECT_EQ(roots[4].Dir, proj_ + "/rel/skills");
  EXPECT_EQ(roots[4].Scope, Scope::Custom);
  EXPECT_EQ(roots[5].Dir, home_ + "/.penlark/skills");
  EXPECT_EQ(roots[8].Scope, Scope::Global);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(roots[i].Priority, i);
}

TEST_F(StoreTest, CreateWritesTheStarterAndRefusesExistingSkills) {
  auto s = store();
  auto p = s.Create("fresh", Scope::Project);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, proj_ + "/.penlark/skills/fresh.md");
  std::ifstream in(*p);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "---\nname: fresh\ndescription: One-liner — what does this skill do?\n---\n\n# fresh\n\nReplace this body "
            "with the playbook the model should follow when this skill is invoked.\n\nTips:\n- Reference tools by "
            "name (bash, edit_file, grep, read_file, ...)\n- Add `runAs: subagent` to frontmatter to spawn an "
            "isolated subagent loop\n- Add `allowed-tools: read_file, grep` to scope a subagent's tools\n");
  EXPECT_EQ(s.Read("fresh")->Description, "One-liner — what does this skill do?");

  auto again = s.CreateWithContent("fresh", Scope::Project, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "skill \"fresh\" already exists at " + *p);

  put("home/.penlark/skills/dir/SKILL.md", "keep me");
  auto dir_form = s.CreateWithContent("dir", Scope::Global, "other");
  ASSERT_FALSE(dir_form);
  EXPECT_EQ(dir_form.error().Message(), "skill \"dir\" already exists at " + home_ + "/.penlark/skills/dir/SKILL.md");
  EXPECT_FALSE(stdfs::exists(home_ + "/.penlark/skills/dir.md"));

  EXPECT_EQ(s.CreateWithContent("a/b", Scope::Global, "x").error().Message(),
            "invalid skill name \"a/b\" — use letters, digits, '_', '-', '.'");
  EXPECT_EQ(*s.CreateWithContent("anywhere", Scope::Custom, "x"), home_ + "/.penlark/skills/anywhere.md");
}

TEST_F(StoreTest, WithoutAWorkspaceProjectScopeFails) {
  auto s = storeWithoutWorkspace();
  EXPECT_EQ(s.Roots().size(), 4u);
  EXPECT_EQ(s.CreateWithContent("x", Scope::Project, "x").error().Message(),
            "project scope requires a workspace — run from a project directory, or use global scope");
}

TEST(IndexTest, LinesBudgetsAndCap) {
  auto skill = [](std::string name, RunAs r, std::string desc) {
    Skill s;
    s.Name = std::move(name);
    s.RunAs = r;
    s.Description = std::move(desc);
    return s;
  };
  const std::string header =
      "# Skills — playbooks you can invoke\n\nOne-liner index. Before non-trivial work, scan it: if an untagged "
      "(inline) skill is even plausibly relevant to the task, invoke it before continuing instead of pre-judging — "
      "loading one imperfect inline skill is cheap. Skills tagged `[🧬 subagent]` are the heavy path; reach for "
      "them only when the task genuinely needs context-heavy work, not on weak relevance. Each entry is a built-in "
      "or a user-authored playbook. Call `run_skill({ name: \"<skill-name>\", arguments: \"<task>\" })` — `name` is "
      "JUST the identifier (e.g. `\"explore\"`), NOT the `[🧬 subagent]` tag that follows it. Prefer the dedicated "
      "top-level tool when one exists for a built-in subagent skill. Entries tagged `[🧬 subagent]` spawn an "
      "isolated subagent — its tool calls and reasoning never enter your context, only its final answer does; use "
      "them for context-heavy work (deep exploration, multi-step research) where you only need the conclusion. "
      "Untagged skills are inlined: the body becomes a tool result you read and act on directly. The user can also "
      "invoke a skill via `/<name>`.";
  EXPECT_EQ(ApplyIndex("SYS", {}), "SYS");
  EXPECT_EQ(ApplyIndex("SYS", {skill("a", RunAs::Inline, " one\ntwo ")}),
            "SYS\n\n" + header + "\n\n```\n- a — one two\n```");

  struct Case {
    std::string Name;
    RunAs Mode;
    std::string Desc;
    std::string WantDesc;
  };
  const std::string name64(64, 'n');
  const std::string name120(120, 'n');  // longer than any valid name: the budget floor of 1
  const std::vector<Case> cases = {
      {"explore", RunAs::Subagent, std::string(110, 'x'), std::string(110, 'x')},
      {"explore", RunAs::Subagent, std::string(111, 'x'), std::string(109, 'x') + "…"},
      {"explore", RunAs::Inline, std::string(123, 'x'), std::string(123, 'x')},
      {"explore", RunAs::Inline, std::string(124, 'x'), std::string(122, 'x') + "…"},
      {"w", RunAs::Inline, std::string(130, 'x'), std::string(128, 'x') + "…"},  // 129 code points allowed
      {"cjk", RunAs::Inline, std::string(200, 'x').replace(0, 0, "写作"), "写作" + std::string(124, 'x') + "…"},
      {name120, RunAs::Subagent, "abc", "a"},
      {name64, RunAs::Subagent, "abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name + " " + std::to_string(c.Desc.size()));
    auto out = ApplyIndex("", {skill(c.Name, c.Mode, c.Desc)});
    const std::string tag = c.Mode == RunAs::Subagent ? " [🧬 subagent]" : "";
    EXPECT_TRUE(out.ends_with("```\n- " + c.Name + tag + " — " + c.WantDesc + "\n```")) << out;
  }

  // Sixty lines of 72 code points and 59 line feeds: 4379 in all, so 379 are cut, in the middle
  // of line 55 (index 54), after its 58th code point.
  std::vector<Skill> many;
  std::string want;
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "sk%03d", i);
    many.push_back(skill(name, RunAs::Inline, std::string(62, 'd')));
    if (i < 54) want += std::string("- ") + name + " — " + std::string(62, 'd') + "\n";
  }
  want += "- sk054 — " + std::string(48, 'd') + "\n… (truncated 379 chars)";
  EXPECT_EQ(ApplyIndex("", many), "\n\n" + header + "\n\n```\n" + want + "\n```");
}

}  // namespace
}  // namespace penlark::skill
