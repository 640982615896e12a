#include "cli/panels/skill_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
    fs::create_directory_symlink(path("elsewhere/linked"), path("root/linked"));
    fs::create_directories(path("outside"));
    write("outside/SKILL.md", "x");
    roots_ = {{path("root"), skill::Scope::Project, 0, skill::PathStatus::Ok}};
  }
  skill::Skill at(const std::string& rel) const {
    skill::Skill s;
    s.Name = "x";
    s.Scope = skill::Scope::Project;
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
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, path(c.Want));
  }
  skill::Skill builtin;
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("root/linked"))));
  EXPECT_TRUE(fs::exists(path("elsewhere/linked/SKILL.md")));

  // A link inside a removed folder goes with the folder; its target stays.
  fs::create_directory_symlink(path("elsewhere"), path("root/dirskill/ref"));
  ASSERT_TRUE(removeSkillTarget(path("root/dirskill")).has_value());
  EXPECT_FALSE(fs::exists(path("root/dirskill")));
  EXPECT_TRUE(fs::exists(path("elsewhere/linked/SKILL.md")));

  ASSERT_TRUE(removeSkillTarget(path("root/flat.md")).has_value());
  EXPECT_FALSE(fs::exists(path("root/flat.md")));
  EXPECT_TRUE(fs::exists(path("root/SKILL.md")));
}

}  // namespace
}  // namespace penlark::cli
