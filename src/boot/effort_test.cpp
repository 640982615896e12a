// An effort saved in the user file reaches the session only when no trusted project file
// replaces the provider list.
#include <gtest/gtest.h>

#include <string>

#include "boot/boot.h"
#include "config/config.h"
#include "config/test_home.h"

namespace penlark::boot {
namespace {

// The user's entry for "mine" carries effort "high", which every row without a trusted project
// expects back.
constexpr std::string_view kUserToml = R"(
[[providers]]
name = "mine"
kind = "anthropic"
base_url = "https://llm.user.example/v1"
model = "m1"
api_key_env = "PL_EFFORT_KEY"
effort = "high"
)";

// The project's own list: same name, no effort, another address.
constexpr std::string_view kProjectToml = R"(
[[providers]]
name = "mine"
kind = "anthropic"
base_url = "https://llm.project.example/v1"
model = "m1"
api_key_env = "PL_EFFORT_KEY"
)";

class CheckEffortTest : public config::testing::TempHomeTest {};

TEST_F(CheckEffortTest, ProjectProviderListOverridesOnlyWhenTrusted) {
  write(userFile(), std::string(kUserToml));

  struct Row {
    std::string Name;
    bool ProjectFile;
    bool Trust;
    std::string Effort;
    bool Applied;
    std::string Effective;
    bool Overridden;
  };
  // Rows without a project file come first, because once the project file is written it stays for
  // every later row.
  const Row rows[] = {
      {"no project file", false, false, "high", true, "high", false},
      {"no project file, other effort", false, false, "max", false, "high", false},
      {"untrusted project falls back to the user list", true, false, "high", true, "high", false},
      {"trusted project replaces the list", true, true, "high", false, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    if (r.ProjectFile) write(projectFile(), std::string(kProjectToml));
    // CheckEffort only reads; the user file is written once above and is never changed by the
    // loop.
    auto got = CheckEffort(project_, r.Trust, "mine", r.Effort);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Applied, r.Applied);
    // In the trusted row the project entry has no effort, so the effective value is empty and the
    // requested "high" is not applied.
    EXPECT_EQ(got->Effective, r.Effective);
    // Only a trusted project file is reported as overriding; an untrusted one is ignored and
    // leaves the field empty.
    EXPECT_EQ(got->OverridingFile, r.Overridden ? projectFile() : "");
  }
}

TEST_F(CheckEffortTest, UnknownProvider) {
  write(userFile(), std::string(kUserToml));
  auto got = CheckEffort(project_, false, "nobody-configured-this", "high");
  ASSERT_FALSE(got);
  // The %q format puts the provider name in double quotes.
  EXPECT_EQ(got.error().Message(), "cannot resolve provider \"nobody-configured-this\"");
}

}  // namespace
}  // namespace penlark::boot
