#include "fileref/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace penlark::fileref {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fileref-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void file(const std::string& rel) {
    fs::create_directories((fs::path(root_) / rel).parent_path());
    std::ofstream(fs::path(root_) / rel) << "x";
  }
  std::string root_;
};

TEST_F(SearchTest, FindsNamesContainingTheQueryOutsideSkippedAndHiddenFolders) {
  for (const char* f : {"src/Readme.md", "src/lib/read_me.txt", "docs/reader.go", "node_modules/pkg/reader.js",
                        ".git/reader", "build/reader.o", "dist/reader.min.js", "pkg/build/reader2.c",
                        ".hidden/reader.txt", "src/.reader.rc", "src/other.txt"}) {
    file(f);
  }
  struct Case {
    std::string Query;
    int Limit;
    V Want;
  };
  const std::vector<Case> cases = {
      // a substring anywhere in the name, case folded; a folder named like a skipped one is
      // skipped at any depth
      {"read", 20, {"docs/reader.go", "src/Readme.md", "src/lib/read_me.txt"}},
      {"  READ ", 20, {"docs/reader.go", "src/Readme.md", "src/lib/read_me.txt"}},
      // dot mode: hidden folders and files count
      {".read", 20, {"src/.reader.rc"}},
      {".rea", 20, {"src/.reader.rc"}},
      // the first found in walk order (docs before src), then sorted
      {"read", 2, {"docs/reader.go", "src/Readme.md"}},
      {"r", 20, {}},
      {"src/read", 20, {}},
      {"a\\b", 20, {}},
      {"read", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Search(root_, c.Query, c.Limit), c.Want) << c.Query << " " << c.Limit;
  // Hidden folders are entered in dot mode: a hidden file inside one.
  file(".hidden/.readx");
  EXPECT_EQ(Search(root_, ".readx", 20), V{".hidden/.readx"});
}

TEST_F(SearchTest, OnlyRegularFilesAndNoLinkedFolders) {
  file("a/notes.txt");
  ASSERT_EQ(::mkfifo((root_ + "/a/notes.fifo").c_str(), 0600), 0);
  fs::create_symlink("notes.txt", fs::path(root_) / "a/notes.link");
  // A link back to the root would loop; a link to a folder is never entered.
  fs::create_directory_symlink("..", fs::path(root_) / "a/loop");
  fs::create_directory_symlink(root_ + "/a", fs::path(root_) / "b");
  EXPECT_EQ(Search(root_, "notes", 20), V{"a/notes.txt"});
}

TEST_F(SearchTest, WalkStopsAfterTheVisitLimit) {
  // The folders "a" and "b", the files in "a", then the match: exactly the limit of entries.
  fs::create_directories(fs::path(root_) / "a");
  for (int i = 0; i < kMaxVisited - 3; ++i) std::ofstream(fs::path(root_) / "a" / ("f" + std::to_string(i)));
  file("b/target.txt");
  EXPECT_EQ(Search(root_, "target", 20), V{"b/target.txt"});
  // One entry more before it and the walk ends first.
  std::ofstream(fs::path(root_) / "a" / "extra");
  EXPECT_EQ(Search(root_, "target", 20), V{});
}

TEST_F(SearchTest, MissingRootFindsNothing) { EXPECT_EQ(Search(root_ + "/absent", "notes", 20), V{}); }

}  // namespace
}  // namespace penlark::fileref
