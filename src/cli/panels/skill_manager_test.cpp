/*
 * Tests skill deletion and the SkillPicker panel's state machine. SkillDeleteTest builds a temp
 * tree containing a folder skill, a flat .md skill, a SKILL.md lying directly in the root, a
 * directory symlink to a skill stored elsewhere, and an outside folder. It checks which path
 * skillDeleteTarget picks or refuses, and that removeSkillTarget never follows links.
 * SkillPickerTest opens a picker over four roots (two of them Missing) and four skills of
 * different scopes. It drives the picker with synthetic key messages and checks mode, cursor,
 * query, effect, pending enable changes and selection after each sequence.
 */
#include "cli/panels/skill_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "tests/support/temp_dir.h"

namespace penlark::cli {
namespace {

namespace fs = std::filesystem;

class SkillDeleteTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(path("root/dirskill"));
    write("root/dirskill/SKILL.md", "---\nname: dirskill\n---\nbody\n");
    write("root/dirskill/notes.txt", "x");
    write("root/flat.md", "---\nname: flat\n---\nbody\n");
    write("root/SKILL.md", "---\nname: atroot\n---\nbody\n");
    fs::create_directories(path("elsewhere/linked"));
    write("elsewhere/linked/SKILL.md", "---\nname: linked\n---\nbody\n");
    // root/linked is a directory link to a skill outside the root. Deleting it must remove the
    // link, not the folder it points to.
    fs::create_directory_symlink(path("elsewhere/linked"), path("root/linked"));
    fs::create_directories(path("outside"));
    write("outside/SKILL.md", "x");
    roots_ = {{path("root"), skill::Scope::Project, 0, skill::PathStatus::Ok}};
  }
  skill::Skill at(const std::string& rel) const {
    skill::Skill s;
    s.Name = "x";
    s.Scope = skill::Scope::Project;
    // An empty relative path leaves Path empty instead of turning into the temp folder itself.
    s.Path = rel.empty() ? "" : path(rel);
    return s;
  }
  std::vector<skill::Root> roots_;
};

TEST_F(SkillDeleteTest, Targets) {
  struct Case {
    std::string Rel;       // skill file below the test folder
    std::string Want;      // target below the test folder; "" with Err empty: not deletable
    std::string Err;       // error text fragment
  };
  // A folder skill maps to its folder, a flat file to itself, and the link to the link path, not
  // its target. A SKILL.md in the root is refused because its folder is the root. A file outside
  // the root, or one reached with ".." that resolves outside, is refused too. A missing file
  // surfaces the filesystem error, and a directory given as the skill path is rejected.
  const Case cases[] = {
      {"root/dirskill/SKILL.md", "root/dirskill", ""},
      {"root/flat.md", "root/flat.md", ""},
      {"root/linked/SKILL.md", "root/linked", ""},
      {"root/SKILL.md", "", "refusing to remove unsafe skill directory"},
      {"outside/SKILL.md", "", "refusing to remove unsafe skill directory"},
      {"root/dirskill/../../outside/SKILL.md", "", "refusing to remove unsafe skill directory"},
      {"root/missing.md", "", "such file"},
      {"root/dirskill", "", "skill path is not removable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rel);
    auto got = skillDeleteTarget(at(c.Rel), roots_);
    if (!c.Err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.Err), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The outer result holds an optional, and a set optional means there is something to delete.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, path(c.Want));
  }
  skill::Skill builtin;
  // A built-in skill is a success with an empty optional: there is nothing on disk to remove, and
  // no error.
  builtin.Path = "(builtin)";
  auto got = skillDeleteTarget(builtin, roots_);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // A root reached through a link of its own still counts as that root.
  fs::create_directory_symlink(path("root"), path("rootlink"));
  got = skillDeleteTarget(at("rootlink/SKILL.md"), roots_);
  EXPECT_FALSE(got.has_value());
  got = skillDeleteTarget(at("rootlink/flat.md"), roots_);
  ASSERT_TRUE(got.has_value());
  // Outside every root, nothing is deletable.
  got = skillDeleteTarget(at("root/flat.md"), {});
  EXPECT_FALSE(got.has_value());
}

TEST_F(SkillDeleteTest, RemovalKeepsWhatALinkPointsTo) {
  ASSERT_TRUE(removeSkillTarget(path("root/linked")).has_value());
  // symlink_status tests the link itself. Plain exists would follow the link and see the surviving
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("root/linked"))));
  EXPECT_TRUE(fs::exists(path("elsewhere/linked/SKILL.md")));

  // A link inside a removed folder goes with the folder; its target stays.
  fs::create_directory_symlink(path("elsewhere"), path("root/dirskill/ref"));
  ASSERT_TRUE(removeSkillTarget(path("root/dirskill")).has_value());
  EXPECT_FALSE(fs::exists(path("root/dirskill")));
  EXPECT_TRUE(fs::exists(path("elsewhere/linked/SKILL.md")));

  ASSERT_TRUE(removeSkillTarget(path("root/flat.md")).has_value());
  EXPECT_FALSE(fs::exists(path("root/flat.md")));
  // Removing the flat file leaves its sibling SKILL.md in the same root untouched.
  EXPECT_TRUE(fs::exists(path("root/SKILL.md")));
}

// Builds a KeyMsg from a name. "space" becomes a Space key with a " " rune, named keys get their
// KeyType, and "ctrl+a" becomes the rune "a" with the Ctrl modifier. Any other string, such as "j"
// or "漢", is sent as its runes with the default key type.
tui::KeyMsg key(const std::string& name) {
  static const std::map<std::string, tui::KeyType> kNamed = {
      {"enter", tui::KeyType::Enter}, {"esc", tui::KeyType::Esc},       {"backspace", tui::KeyType::Backspace},
      {"up", tui::KeyType::Up},       {"down", tui::KeyType::Down},     {"left", tui::KeyType::Left},
      {"right", tui::KeyType::Right}, {"ctrl+a", tui::KeyType::Char}};
  tui::KeyMsg k;
  if (name == "space") {
    k.Type = tui::KeyType::Space;
    k.Runes = " ";
  } else if (auto it = kNamed.find(name); it != kNamed.end()) {
    k.Type = it->second;
    if (name == "ctrl+a") {
      k.Runes = "a";
      k.Mods = tui::ModCtrl;
    }
  } else {
    k.Runes = name;
  }
  return k;
}

skill::Skill mk(std::string name, skill::Scope scope, std::string path, std::string desc = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = scope;
  s.Path = std::move(path);
  s.Description = std::move(desc);
  return s;
}

class SkillPickerTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(path("proj/alpha"));
    write("proj/alpha/SKILL.md", "x");
    write("proj/beta.md", "x");
    fs::create_directories(path("home"));
    write("home/gamma.md", "x");
    // Statuses are proj Ok, custom Missing, empty Missing and home Ok. The skills below are listed
    // in reverse of the order the picker is expected to show.
    roots_ = {{path("proj"), skill::Scope::Project, 0, skill::PathStatus::Ok},
              {path("custom"), skill::Scope::Custom, 1, skill::PathStatus::Missing},
              {path("empty"), skill::Scope::Project, 2, skill::PathStatus::Missing},
              {path("home"), skill::Scope::Global, 3, skill::PathStatus::Ok}};
    skills_ = {mk("init", skill::Scope::Builtin, "(builtin)", "Write the project notes"),
               mk("gamma", skill::Scope::Global, path("home/gamma.md"), "漢字の説明"),
               mk("beta", skill::Scope::Project, path("proj/beta.md"), "Second"),
               mk("alpha", skill::Scope::Project, path("proj/alpha/SKILL.md"), "First of all")};
  }
  // Each call builds a fresh picker from the same skills and roots, plus the given disabled names.
  SkillPicker open(const std::vector<std::string>& disabled = {}) const { return {skills_, roots_, disabled}; }
  std::vector<skill::Root> roots_;
  std::vector<skill::Skill> skills_;
};

TEST_F(SkillPickerTest, OrderAndSourceRows) {
  SkillPicker p = open({"beta"});
  std::vector<std::string> names;
  for (const auto& s : p.Skills) names.push_back(s.Name);
  // The input order init, gamma, beta, alpha comes out as alpha, beta, gamma, init.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma", "init"}));
  EXPECT_FALSE(p.SkillEnabled("beta"));
  EXPECT_TRUE(p.SkillEnabled("alpha"));
  // beta starts disabled, yet nothing counts as changed, because ChangedEnabled reports only
  // differences from the opening state.
  EXPECT_TRUE(p.ChangedEnabled().empty());

  // Four configured roots plus one built-in source row at the end. Counts are 2 for proj, 0 for
  // the empty folder, 1 for home and 1 for the built-in row, while the Missing custom root is
  // still marked Configured.
  ASSERT_EQ(p.Roots.size(), 5u);
  EXPECT_EQ(p.Roots[0].Skills, 2);
  EXPECT_TRUE(p.Roots[1].Configured);
  EXPECT_EQ(p.Roots[2].Skills, 0);
  EXPECT_EQ(p.Roots[3].Skills, 1);
  EXPECT_EQ(p.Roots[4].Dir, i18n::Active().SkillPickerBuiltinSource);
  EXPECT_EQ(p.Roots[4].Skills, 1);
  // The empty convention folder is only a diagnostic.
  EXPECT_EQ(p.VisibleRoots().size(), 4u);
  p.ShowDiagnostics = true;
  EXPECT_EQ(p.VisibleRoots().size(), 5u);
}

// Expected picker state after the Keys are fed to a fresh picker, and Last is the effect returned
// by the final key.
struct KeyCase {
  std::string Name;
  std::vector<std::string> Keys;
  SkillPicker::Mode Mode;
  int Sel;
  std::string Query;
  bool Search;
  SkillPickerEffect Last;
  std::map<std::string, bool> Changed;
  std::string Selected;  // "" : none
};

// Search traces: "sec" matches only beta's description "Second". "a" matches alpha, beta and gamma
// but not init, so three j presses stop at index 2. "of a" matches alpha's "First of all". "zz"
// matches nothing, so no skill is selected.
TEST_F(SkillPickerTest, Keys) {
  using M = SkillPicker::Mode;
  using E = SkillPickerEffect;
  // The cursor clamps at 0 and at 3, the last of four skills. In Detail, "l" opens the view and
  // enter on the first action toggles the skill. "l", "j", enter opens the delete confirmation
  // with Cancel chosen, and "k" moves to Delete. For init, "j" finds no second action, so enter
  // toggles it instead.
  const KeyCase cases[] = {
      {"cursor stops at both ends", {"k", "j", "j", "j", "j", "down"}, M::Skills, 3, "", false, E::None, {}, "init"},
      {"space toggles the row", {"j", "space"}, M::Skills, 1, "", false, E::None, {{"beta", false}}, "beta"},
      {"toggling twice is no change", {"space", "space"}, M::Skills, 0, "", false, E::None, {}, "alpha"},
      {"search filters by description", {"/", "s", "e", "c"}, M::Skills, 0, "sec", true, E::None, {}, "beta"},
      {"j and k move inside the search", {"/", "a", "j", "j", "j"}, M::Skills, 2, "a", true, E::None, {}, "gamma"},
      {"a typed space goes into the query", {"/", "o", "f", "space", "a"}, M::Skills, 0, "of a", true, E::None, {},
       "alpha"},
      {"a ctrl key types nothing", {"/", "ctrl+a"}, M::Skills, 0, "", true, E::None, {}, "alpha"},
      {"wide characters search and erase whole", {"/", "漢", "字", "backspace"}, M::Skills, 0, "漢", true, E::None, {},
       "gamma"},
      {"no match selects nothing", {"/", "z", "z"}, M::Skills, 0, "zz", true, E::None, {}, ""},
      {"esc keeps the query but lifts the filter", {"/", "z", "esc", "j"}, M::Skills, 1, "z", false, E::None, {},
       "beta"},
      {"enter in the search saves", {"/", "enter"}, M::Skills, 0, "", true, E::Save, {}, "alpha"},
      {"enter saves", {"space", "enter"}, M::Skills, 0, "", false, E::Save, {{"alpha", false}}, "alpha"},
      {"esc closes", {"esc"}, M::Skills, 0, "", false, E::Close, {}, "alpha"},
      {"r rescans", {"r"}, M::Skills, 0, "", false, E::Rescan, {}, "alpha"},
      {"sources and back", {"s", "j", "s"}, M::Skills, 0, "", false, E::None, {}, "alpha"},
      {"a source's skills toggle", {"s", "enter", "j", "space"}, M::SourceSkills, 0, "", false, E::None,
       {{"beta", false}}, "alpha"},
      {"detail toggles by enter on its first action", {"j", "l", "enter"}, M::Detail, 1, "", false, E::None,
       {{"beta", false}}, "beta"},
      {"detail goes back", {"j", "l", "h"}, M::Skills, 1, "", false, E::None, {}, "beta"},
      {"delete asks with Cancel preselected", {"l", "j", "enter"}, M::ConfirmDelete, 0, "", false, E::None, {},
       "alpha"},
      {"enter on Cancel returns to the detail", {"l", "j", "enter", "enter"}, M::Detail, 0, "", false, E::None, {},
       "alpha"},
      {"enter on Delete deletes", {"l", "j", "enter", "k", "enter"}, M::ConfirmDelete, 0, "", false, E::Delete, {},
       "alpha"},
      {"y deletes", {"l", "j", "enter", "y"}, M::ConfirmDelete, 0, "", false, E::Delete, {}, "alpha"},
      {"a built-in offers no delete", {"j", "j", "j", "l", "j", "enter"}, M::Detail, 3, "", false, E::None,
       {{"init", false}}, "init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SkillPicker p = open();
    SkillPickerEffect last = SkillPickerEffect::None;
    // Keys are applied in order and only the effect of the last one is kept.
    for (const auto& k : c.Keys) last = p.HandleKey(key(k));
    EXPECT_EQ(p.CurrentMode, c.Mode);
    EXPECT_EQ(p.Sel, c.Sel);
    EXPECT_EQ(p.Query, c.Query);
    EXPECT_EQ(p.SearchActive, c.Search);
    EXPECT_EQ(last, c.Last);
    EXPECT_EQ(p.ChangedEnabled(), c.Changed);
    const skill::Skill* sel = p.SelectedSkill();
    // SelectedSkill is null when the filter matches nothing, and that case compares as "".
    EXPECT_EQ(sel ? sel->Name : "", c.Selected);
  }
}

TEST_F(SkillPickerTest, BackspaceRemovesWholeCharacters) {
  struct Case {
    std::string Query, Want;
  };
  // Backspace drops one whole UTF-8 character: a two-byte é, a three-byte 漢 and a four-byte emoji.
  // An empty query stays empty. A stray continuation byte at the end, including one after an
  // unfinished lead byte, is removed on its own.
  const Case cases[] = {
      {"ab", "a"}, {"aé", "a"}, {"a漢", "a"}, {"漢", ""}, {"x😀", "x"}, {"", ""}, {"a\xA9", "a"}, {"a\xE6\xBC", "a\xE6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    SkillPicker p = open();
    p.HandleKey(key("/"));
    // "/" has already started the search, so the query set here is the one backspace edits.
    p.Query = c.Query;
    p.HandleKey(key("backspace"));
    EXPECT_EQ(p.Query, c.Want);
  }
}

TEST_F(SkillPickerTest, EditsSurviveARescan) {
  SkillPicker p = open({"gamma"});
  // Toggling alpha off before the rescan is the pending edit that must survive it.
  p.HandleKey(key("space"));  // alpha off
  for (int i = 0; i < 3; ++i) p.HandleKey(key("j"));
  ASSERT_EQ(p.Sel, 3);
  auto fewer = skills_;
  fewer.erase(fewer.begin());  // init is gone
  fewer.push_back(mk("delta", skill::Scope::Project, path("proj/delta.md")));
  // The rescan drops init and adds delta while gamma stays disabled. delta appears enabled and
  // init leaves the Enabled map.
  p.Rescanned(fewer, roots_, {"gamma"});
  EXPECT_FALSE(p.SkillEnabled("alpha"));
  EXPECT_FALSE(p.SkillEnabled("gamma"));
  EXPECT_TRUE(p.SkillEnabled("delta"));
  EXPECT_FALSE(p.Enabled.contains("init"));
  EXPECT_EQ(p.ChangedEnabled(), (std::map<std::string, bool>{{"alpha", false}}));
  // The list is now alpha, beta, delta, gamma, and index 3 is still in range, so Sel is unchanged.
  EXPECT_EQ(p.Sel, 3);  // alpha, beta, delta, gamma
  // After the erase, the first remaining skill is gamma. Keeping only it leaves one row, so Sel
  // clamps to 0.
  fewer.resize(1);
  p.Rescanned(fewer, roots_, {});
  EXPECT_EQ(p.Sel, 0);
}

TEST_F(SkillPickerTest, FinishDelete) {
  SkillPicker p = open();
  // These keys open alpha's detail, move to Delete, open the confirmation and confirm it.
  for (const auto& k : {"l", "j", "enter", "y"}) p.HandleKey(key(k));
  // A failed delete returns to the detail view. A successful one returns to the list and drops the
  // skill from Enabled.
  p.FinishDelete(false);
  EXPECT_EQ(p.CurrentMode, SkillPicker::Mode::Detail);
  p.FinishDelete(true);
  EXPECT_EQ(p.CurrentMode, SkillPicker::Mode::Skills);
  EXPECT_FALSE(p.Enabled.contains("alpha"));
}

}  // namespace
}  // namespace penlark::cli
