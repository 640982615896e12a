/*
 * Tests the per-project fact store and the remember and forget tools built on it against a
 * temporary directory, comparing fact files and the MEMORY.md index byte for byte. The fixture
 * points one Store at path("user") for working directory path("proj") and gives both tools that
 * same store, so a test can save through one tool and forget through the other. Tool calls run
 * with a context that carries a RecordingQueue, which captures every note a tool announces. Direct
 * Store calls (Save, List, Index) are checked alongside the tool output so the file format and the
 * tool messages are pinned together.
 */
#include "memory/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "memory/memory.h"
#include "memory/queue.h"
#include "memory/remember.h"
#include "tests/support/temp_dir.h"

namespace penlark::memory {
namespace {

namespace stdfs = std::filesystem;

// Keeps every note a tool queues, in order, so tests can assert the exact wording, or that a
// failed call queued nothing.
class RecordingQueue : public Queue {
 public:
  void QueueMemory(const std::string& note) override { Notes.push_back(note); }
  std::vector<std::string> Notes;
};

class FactStoreTest : public testsupport::TempDirTest {
 protected:
  // The base SetUp must run first, because path() only refers to the temporary directory after it
  // has run.
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = StoreFor(path("user"), path("proj"));
    remember_ = NewRememberTool(store_);
    forget_ = NewForgetTool(store_);
    // The tools find the queue through the context passed to Execute, so every call must go
    // through ctx_ for notes to be recorded.
    ctx_ = WithQueue(base::Context::Background(), queue_);
  }
  // An unreadable or absent file yields the sentinel "<missing>", so a test checks that a file is
  // gone by comparing against it.
  std::string file(const std::string& name) const {
    return base::fs::ReadFile(store_.Dir + "/" + name).value_or("<missing>");
  }
  tool::ExecResult call(const std::shared_ptr<tool::Tool>& t, const std::string& args) {
    return t->Execute(ctx_, args);
  }

  Store store_;
  std::shared_ptr<tool::Tool> remember_, forget_;
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  base::Context ctx_;
};

TEST_F(FactStoreTest, StoreLivesUnderTheProjectKey) {
  // The key is the working directory with each "/" turned into "-", so "/Users/ann/book" becomes
  // "-Users-ann-book".
  EXPECT_EQ(StoreFor("/u", "/Users/ann/book").Dir, "/u/projects/-Users-ann-book/memory");
  // The path is normalised before the key is made: "/a/./b/../c" becomes "/a/c", which gives the
  // key "-a-c".
  EXPECT_EQ(StoreFor("/u", "/a/./b/../c").Dir, "/u/projects/-a-c/memory");
  EXPECT_EQ(StoreFor("", "/a").Dir, "");
  // The same project through a link has its own store: the key is the path, not the real directory.
  EXPECT_NE(StoreFor("/u", "/real/book").Dir, StoreFor("/u", "/link/book").Dir);
}

TEST_F(FactStoreTest, RememberWritesTheFactFileAndTheIndex) {
  // Each argument is normalised: "Prefers Tabs!" slugs to prefers-tabs, the description's line
  // feed and double space collapse to one space, "Feedback " becomes feedback, and the body loses
  // its leading line feed.
  auto r = call(remember_, R"({"name":"Prefers Tabs!","description":"Indents\n with  tabs","type":"Feedback ",)"
                           R"("body":"\n**Why:** habit.\n"})");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Output, "Saved memory to " + store_.Dir +
                          "/prefers-tabs.md (it applies now and loads automatically in future sessions).");
  EXPECT_EQ(file("prefers-tabs.md"),
            "---\nname: prefers-tabs\ndescription: Indents with tabs\nmetadata:\n  type: feedback\n---\n\n"
            "**Why:** habit.\n");
  // Without a title, the link text is the slug with its dashes turned back into spaces.
  EXPECT_EQ(file("MEMORY.md"), "# Memory\n\n- [prefers tabs](prefers-tabs.md) — Indents with tabs\n");
  EXPECT_EQ(queue_->Notes, (std::vector<std::string>{"Saved memory \"prefers-tabs\": Indents with tabs"}));

  // Without a name the title names the file, without both the description does.
  ASSERT_FALSE(call(remember_, R"({"title":"Spelling  Rule","description":"Uses British spelling","body":"b"})").Err);
  // With neither name nor title, the description slugs to uses-british-spelling, and the unknown
  // type "idea" falls back to project.
  ASSERT_FALSE(call(remember_, R"({"description":"Uses British spelling","type":"idea","body":"b"})").Err);
  EXPECT_EQ(file("spelling-rule.md"),
            "---\nname: spelling-rule\ntitle: Spelling Rule\ndescription: Uses British spelling\nmetadata:\n"
            "  type: project\n---\n\nb\n");
  EXPECT_NE(file("uses-british-spelling.md"), "<missing>");
  // Index lines come out sorted by the file they link to, and a fact with a title shows that
  // title, already collapsed to "Spelling Rule".
  EXPECT_EQ(file("MEMORY.md"),
            "# Memory\n\n"
            "- [prefers tabs](prefers-tabs.md) — Indents with tabs\n"
            "- [Spelling Rule](spelling-rule.md) — Uses British spelling\n"
            "- [uses british spelling](uses-british-spelling.md) — Uses British spelling\n");

  std::vector<std::string> names;
  // List fills Title only for facts saved with one, so the first and last entries end in an empty
  // title.
  for (const auto& m : store_.List()) names.push_back(m.Name + ":" + m.Type + ":" + m.Title);
  EXPECT_EQ(names, (std::vector<std::string>{"prefers-tabs:feedback:", "spelling-rule:project:Spelling Rule",
                                             "uses-british-spelling:project:"}));
}

TEST_F(FactStoreTest, ReusingANameUpdatesTheFactAndSaysSo) {
  ASSERT_FALSE(call(remember_, R"({"name":"voice","description":"first","body":"one"})").Err);
  // "Voice" slugs to the same voice.md as "voice", so the second save replaces the first instead
  // of adding a file.
  auto r = call(remember_, R"({"name":"Voice","description":"second","body":"two"})");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, "Saved memory to " + store_.Dir +
                          "/voice.md, replacing the earlier fact of that name (it applies now and loads automatically "
                          "in future sessions).");
  EXPECT_EQ(file("MEMORY.md"), "# Memory\n\n- [voice](voice.md) — second\n");
  EXPECT_NE(file("voice.md").find("\n\ntwo\n"), std::string::npos);
  // Exactly two entries remain in the directory, voice.md and MEMORY.md, so the replacement left
  // no stray file behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(store_.Dir), stdfs::directory_iterator()), 2);
}

TEST_F(FactStoreTest, IndexRebuildKeepsOnlyLinkLines) {
  stdfs::create_directories(store_.Dir);
  // A hand-edited index with a foreign header, CRLF endings, a "*" bullet, a line whose first link
  // is not a .md file, and a second line for old.md.
  ASSERT_TRUE(base::fs::WriteFile(store_.Dir + "/MEMORY.md",
                                  "# My own header\nhand-written line\r\n"
                                  "- [Old](old.md) — kept\r\n"
                                  "* [z](zeta.md) anything goes\n"
                                  "- [a](not-a-link) then [b](beta.md)\n"
                                  "- [dup](old.md) — later line wins\n"));
  // Memory's fields in order: Name "new", empty Title, Description "d", empty Type, Body "b".
  ASSERT_TRUE(store_.Save({"new", "", "d", "", "b"}));
  // The rebuild drops every line without a .md link and puts back the "# Memory" header. The
  // remaining lines are sorted by their .md target (beta, new, old, zeta), and for old.md the
  // later line replaces the earlier one.
  EXPECT_EQ(file("MEMORY.md"),
            "# Memory\n\n"
            "- [a](not-a-link) then [b](beta.md)\n"
            "- [new](new.md) — d\n"
            "- [dup](old.md) — later line wins\n"
            "* [z](zeta.md) anything goes\n");
  // Index returns the same content without its final line feed.
  EXPECT_EQ(store_.Index(), "# Memory\n\n- [a](not-a-link) then [b](beta.md)\n- [new](new.md) — d\n- [dup](old.md) — "
                            "later line wins\n* [z](zeta.md) anything goes");
}

TEST_F(FactStoreTest, ForgetRemovesTheFactAndAnUnknownNameIsNoError) {
  ASSERT_FALSE(call(remember_, R"({"name":"keep","description":"k","body":"b"})").Err);
  ASSERT_FALSE(call(remember_, R"({"name":"drop","description":"d","body":"b"})").Err);
  auto r = call(forget_, R"({"name":"Drop"})");
  ASSERT_FALSE(r.Err);
  // The output quotes the name as the caller wrote it ("Drop"), while the note below uses the slug
  // "drop".
  EXPECT_EQ(r.Output, "Forgot memory \"Drop\" (it no longer applies and will not load in future sessions).");
  EXPECT_EQ(file("drop.md"), "<missing>");
  EXPECT_EQ(file("MEMORY.md"), "# Memory\n\n- [keep](keep.md) — k\n");
  // The index was placed in the system prompt when the session started, so the note tells the
  // model to ignore the stale line until the next session.
  EXPECT_EQ(queue_->Notes.back(),
            "Deleted memory \"drop\" — disregard its line still shown in the saved-memories index until next session.");

  // Forgetting a name that was never saved still succeeds and leaves the index untouched.
  r = call(forget_, R"({"name":"never-saved"})");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, "Forgot memory \"never-saved\" (it no longer applies and will not load in future sessions).");
  EXPECT_EQ(file("MEMORY.md"), "# Memory\n\n- [keep](keep.md) — k\n");
}

TEST_F(FactStoreTest, ToolErrors) {
  struct Case {
    std::shared_ptr<tool::Tool> Tool;
    std::string Args;
    std::string Err;
  };
  // A default Store has an empty Dir, which both tools report as an unavailable store.
  auto none_remember = NewRememberTool(Store{});
  auto none_forget = NewForgetTool(Store{});
  // Names written only in non-ASCII letters, or only in punctuation, slug to "", which counts as
  // no name. An empty body counts as missing, and a body that is not a string fails argument
  // parsing.
  const std::vector<Case> cases = {
      {remember_, R"({"name":"小说风格","description":"d","body":"b"})", "memory needs a name"},
      {remember_, R"({"name":"!!","description":"d","body":"b"})", "memory needs a name"},
      {remember_, R"({"description":"d","body":""})", "description and body are required"},
      {remember_, R"({"body":"b"})", "description and body are required"},
      {remember_, R"({"description":"d","body":7})", "invalid arguments: field \"body\" must be a string"},
      {forget_, R"({})", "name is required"},
      {forget_, R"({"name":"中文"})", "memory needs a name"},
      {none_remember, R"({"name":"x","description":"d","body":"b"})", "memory store unavailable (no user config dir)"},
      {none_forget, R"({"name":"x"})", "memory store unavailable (no user config dir)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    auto r = call(c.Tool, c.Args);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.Err);
  }
  // Only the prefix is checked, because the rest of the message comes from the JSON parser.
  auto bad = call(remember_, "{not json");
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(bad.Err->Message().starts_with("invalid arguments: ")) << bad.Err->Message();
  // None of the failed calls above queued a note.
  EXPECT_TRUE(queue_->Notes.empty());
}

TEST_F(FactStoreTest, TheLoadedSetCarriesTheIndex) {
  ASSERT_FALSE(call(remember_, R"({"name":"x","description":"about x","body":"b"})").Err);
  // Load takes the working directory first and the user directory second, the reverse of
  // StoreFor's order.
  Set s = Load(path("proj"), path("user"));
  EXPECT_FALSE(s.Empty());
  EXPECT_EQ(s.Index, "# Memory\n\n- [x](x.md) — about x");
  EXPECT_NE(s.Block().find("(stored under " + store_.Dir + ")"), std::string::npos);
}

TEST(NormalizeTypeTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user", "user"}, {" Feedback ", "feedback"}, {"REFERENCE", "reference"}, {"idea", "project"}, {"", "project"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeType(in), want) << in;
  // "café au lait" gives "caf-au-lait", because the é is outside a-z and merges with the following
  // space into one dash.
  EXPECT_EQ(Slug("  Prefers Tabs! "), "prefers-tabs");
  EXPECT_EQ(Slug("--a__b--"), "a-b");
  EXPECT_EQ(Slug("café au lait"), "caf-au-lait");
}

}  // namespace
}  // namespace penlark::memory
