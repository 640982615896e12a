/*
 * Tests branch IDs, the sidecar text format, the save, load, ensure and touch cycle, and the
 * session and branch listings of a directory. The BranchFiles fixture writes files into a
 * temporary directory and sets their modification times exactly, so the expected order of each
 * listing can be worked out from the times and names chosen. Each listing test builds files that
 * cover a different case: a sidecar, no sidecar, a bad sidecar, no user turns, a damaged tail, a
 * wrong extension and a directory.
 */
#include "agent/branch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/save.h"
#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace penlark::agent {
namespace {

namespace stdfs = std::filesystem;
using base::timefmt::Time;

// A text that cannot be parsed fails the test and yields the zero time.
Time at(std::string_view rfc3339) {
  auto t = base::timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

class BranchFiles : public testsupport::TempDirTest {
 protected:
  // Splits the nanosecond count into seconds and nanoseconds for utimensat, and sets both access
  // and modification time. For example, a time ending in ".5Z" gives 500000000 nanoseconds.
  void setModTime(const std::string& name, Time t) const {
    const auto ns = t.time_since_epoch().count();
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }
  // A session file with the given user messages (and a system prompt first).
  void session(const std::string& name, std::vector<std::string> users, Time mtime) const {
    // The system line comes first, so a file with no users still has content but zero turns.
    std::string text = "{\"role\":\"system\",\"content\":\"sys\"}\n";
    // User texts are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    for (const auto& u : users) text += "{\"role\":\"user\",\"content\":\"" + u + "\"}\n";
    write(name, text);
    setModTime(name, mtime);
  }
};

TEST(BranchID, FinalElementWithoutLastExtension) {
  struct Case {
    std::string Path, Id, Meta;
  };
  // "a.b.c" shows that only the last extension is cut, and "" shows that both functions return ""
  // for an empty path.
  for (const auto& c : std::vector<Case>{
           {"/s/20260102-150405.000000001-chat.jsonl", "20260102-150405.000000001-chat",
            "/s/20260102-150405.000000001-chat.jsonl.meta"},
           {"rel/name", "name", "rel/name.meta"},
           {"a.b.c", "a.b", "a.b.c.meta"},
           {"", "", ""},
       }) {
    EXPECT_EQ(BranchID(c.Path), c.Id) << c.Path;
    EXPECT_EQ(BranchMetaPath(c.Path), c.Meta) << c.Path;
  }
}

TEST(BranchMetaText, IndentedFieldOrderEmptyFieldsLeftOut) {
  BranchMeta full{.ID = "b1",
                  .Name = "  draft two \n",
                  .ParentID = "b0",
                  .ForkTurn = -1,
                  .ForkMessageIndex = 7,
                  .CreatedAt = at("2026-01-02T03:04:05.120Z"),
                  .UpdatedAt = at("2026-01-02T03:04:06Z"),
                  .Scope = "project",
                  .WorkspaceRoot = "/w",
                  .TopicID = "t",
                  .TopicTitle = "<Title>"};
  EXPECT_EQ(EncodeBranchMeta(full),
            "{\n"
            "  \"id\": \"b1\",\n"
            "  \"name\": \"draft two\",\n"
            "  \"parent_id\": \"b0\",\n"
            "  \"fork_turn\": -1,\n"
            "  \"fork_message_index\": 7,\n"
            "  \"created_at\": \"2026-01-02T03:04:05.12Z\",\n"
            "  \"updated_at\": \"2026-01-02T03:04:06Z\",\n"
            "  \"scope\": \"project\",\n"
            "  \"workspace_root\": \"/w\",\n"
            "  \"topic_id\": \"t\",\n"
            "  \"topic_title\": \"\\u003cTitle\\u003e\"\n"
            "}\n");
  // A name made only of spaces and every zero or empty field are left out, leaving just the id and
  // the two times.
  BranchMeta bare{.ID = "b",
                  .Name = "   ",
                  .CreatedAt = at("2026-01-02T03:04:05Z"),
                  .UpdatedAt = at("2026-01-02T03:04:05Z")};
  EXPECT_EQ(EncodeBranchMeta(bare),
            "{\n  \"id\": \"b\",\n  \"created_at\": \"2026-01-02T03:04:05Z\",\n  \"updated_at\": "
            "\"2026-01-02T03:04:05Z\"\n}\n");
}

TEST_F(BranchFiles, SaveAndLoadRoundTrip) {
  const std::string s = path("20260101-000000.000000000-chat.jsonl");
  const Time before = base::timefmt::Now();
  // The fork operation passes name, parent and cut points; identity and times are filled in.
  ASSERT_TRUE(SaveBranchMeta(
      s, {.Name = "alt", .ParentID = "root", .ForkTurn = 3, .ForkMessageIndex = 9, .WorkspaceRoot = "/w"}));
  auto loaded = LoadBranchMeta(s);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->Found);
  const BranchMeta& m = loaded->Meta;
  EXPECT_EQ(m.ID, "20260101-000000.000000000-chat");
  EXPECT_EQ(m.Name, "alt");
  EXPECT_EQ(m.ParentID, "root");
  EXPECT_EQ(m.ForkTurn, 3);
  EXPECT_EQ(m.ForkMessageIndex, 9);
  EXPECT_EQ(m.WorkspaceRoot, "/w");
  EXPECT_GE(m.CreatedAt, before);
  // Both times come from the same call to nowUTC inside writeMeta, so they are equal.
  EXPECT_EQ(m.UpdatedAt, m.CreatedAt);

  // Saving again keeps the creation time and moves the update time.
  BranchMeta again = m;
  ASSERT_TRUE(SaveBranchMeta(s, again));
  auto reloaded = LoadBranchMeta(s);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Meta.CreatedAt, m.CreatedAt);
  EXPECT_GE(reloaded->Meta.UpdatedAt, m.UpdatedAt);

  // An empty path fails instead of writing a file named ".meta".
  EXPECT_FALSE(SaveBranchMeta("", {}));
}

TEST_F(BranchFiles, LoadCases) {
  auto none = LoadBranchMeta(path("absent.jsonl"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
  auto empty = LoadBranchMeta("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Found);

  // Checks that an empty id is filled from the path, that an unknown key is ignored, and that
  // "Project" with a capital letter is not taken as project scope.
  write("noid.jsonl.meta",
        R"({"id":"","created_at":"2026-01-02T03:04:05Z","unknown":[1],"scope":"Project"})");
  auto noid = LoadBranchMeta(path("noid.jsonl"));
  ASSERT_TRUE(noid) << noid.error().Message();
  EXPECT_EQ(noid->Meta.ID, "noid");
  EXPECT_EQ(noid->Meta.CreatedAt, at("2026-01-02T03:04:05Z"));
  EXPECT_EQ(noid->Meta.DefaultScope(), "global");  // only exactly "project" is project

  for (const std::string bad :
       {"{not json", R"({"fork_turn":"3"})", R"({"created_at":"yesterday"})", "[1]"}) {
    write("bad.jsonl.meta", bad);
    auto r = LoadBranchMeta(path("bad.jsonl"));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("decode branch meta " + path("bad.jsonl.meta") + ": "))
        << r.error().Message();
  }
}

TEST_F(BranchFiles, TouchCreatesSidecarFromFileTime) {
  // The half second checks that sub-second precision of the file time carries into CreatedAt.
  const Time file_time = at("2025-06-01T10:00:00.5Z");
  session("s.jsonl", {"hi"}, file_time);
  const Time before = base::timefmt::Now();
  ASSERT_TRUE(TouchBranchMeta(path("s.jsonl")));
  auto m = LoadBranchMeta(path("s.jsonl"));
  ASSERT_TRUE(m && m->Found);
  EXPECT_EQ(m->Meta.ID, "s");
  EXPECT_EQ(m->Meta.CreatedAt, file_time);
  EXPECT_GE(m->Meta.UpdatedAt, before);

  // Ensure returns what is there and does not move it.
  auto ensured = EnsureBranchMeta(path("s.jsonl"));
  ASSERT_TRUE(ensured);
  EXPECT_EQ(*ensured, m->Meta);

  // Fields that penlark never sets survive a touch.
  write(
      "t.jsonl.meta",
      R"({"id":"t","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z","topic_id":"x","topic_title":"y"})");
  ASSERT_TRUE(TouchBranchMeta(path("t.jsonl")));
  auto t = LoadBranchMeta(path("t.jsonl"));
  ASSERT_TRUE(t && t->Found);
  EXPECT_EQ(t->Meta.TopicID, "x");
  EXPECT_EQ(t->Meta.TopicTitle, "y");
  EXPECT_EQ(t->Meta.CreatedAt, at("2026-01-01T00:00:00Z"));
  EXPECT_GT(t->Meta.UpdatedAt, at("2026-01-01T00:00:00Z"));

  // A damaged sidecar makes Touch fail instead of being replaced, and an empty path fails Ensure.
  write("u.jsonl.meta", "{");
  EXPECT_FALSE(TouchBranchMeta(path("u.jsonl")));
  EXPECT_FALSE(EnsureBranchMeta(""));
}

TEST_F(BranchFiles, ListingsOfADirectory) {
  // The setup ties files on purpose so the tie rules are tested. b's file time is t1, but its
  // sidecar gives created 2025-12-31 and updated t3. c's sidecar is not JSON. d has no user turns.
  // f has no system line and a cut-off third line. g has another extension, and h is a directory.
  const Time t1 = at("2026-01-01T00:00:01Z"), t2 = at("2026-01-01T00:00:02Z"),
             t3 = at("2026-01-01T00:00:03Z");
  session("a-plain.jsonl", {"  first  ", "second"}, t1);
  session("0-tie.jsonl", {"tie"}, t1);
  session("b-meta.jsonl", {"b"}, t1);
  write(
      "b-meta.jsonl.meta",
      R"({"id":"","created_at":"2025-12-31T00:00:00Z","updated_at":"2026-01-01T00:00:03Z","scope":"project","workspace_root":"/w","topic_id":"tid","topic_title":"tt"})");
  session("c-badmeta.jsonl", {"c"}, t2);
  write("c-badmeta.jsonl.meta", "not json");
  session("d-system-only.jsonl", {}, t3);
  session("e-same-time.jsonl", {"e"}, t3);
  // A write cut short: the turns before the damage still count.
  write("f-damaged.jsonl",
        "{\"role\":\"user\",\"content\":\"f\"}\n{\"role\":\"user\",\"content\":\"g\"}\n{\"role\":\"us");
  setModTime("f-damaged.jsonl", t2);
  session("g-other.txt", {"x"}, t3);
  stdfs::create_directory(path("h-dir.jsonl"));

  auto sessions = ListSessions(dir_);
  ASSERT_TRUE(sessions) << sessions.error().Message();
  std::vector<std::string> order;
  for (const auto& s : *sessions) order.push_back(stdfs::path(s.Path).filename().string());
  // Newest activity first; b's sidecar time equals e's file time, so the path decides.
  EXPECT_EQ(order, (std::vector<std::string>{"b-meta.jsonl", "e-same-time.jsonl", "c-badmeta.jsonl",
                                             "f-damaged.jsonl", "0-tie.jsonl", "a-plain.jsonl"}));
  const SessionInfo& b = (*sessions)[0];
  EXPECT_EQ(b.CreatedAt, at("2025-12-31T00:00:00Z"));
  EXPECT_EQ(b.LastActivityAt, t3);
  EXPECT_EQ(b.ModTime, t3);
  EXPECT_EQ(b.Scope, "project");
  EXPECT_EQ(b.WorkspaceRoot, "/w");
  EXPECT_EQ(b.TopicID, "tid");
  EXPECT_EQ(b.TopicTitle, "tt");
  const SessionInfo& c = (*sessions)[2];
  EXPECT_EQ(c.CreatedAt, t2);  // a bad sidecar leaves the file-time defaults
  EXPECT_EQ(c.Scope, "global");
  // Index 3 is f-damaged, whose two full lines count and whose partial line does not. Index 5 is
  // a-plain, whose preview is its first user text, trimmed.
  EXPECT_EQ((*sessions)[3].Turns, 2);
  EXPECT_EQ((*sessions)[3].Preview, "f");
  EXPECT_EQ((*sessions)[5].Preview, "first");
  EXPECT_EQ((*sessions)[5].Turns, 2);

  // The limited listing is the head of the full one: the system-only file (newest by time) is
  // skipped, not counted, and the scan stops once the rows are in.
  for (size_t limit : {1u, 3u, 6u, 10u}) {
    auto head = ListRecentSessions(dir_, limit);
    ASSERT_TRUE(head) << head.error().Message();
    ASSERT_EQ(head->size(), std::min(limit, sessions->size())) << limit;
    for (size_t i = 0; i < head->size(); ++i) {
      EXPECT_EQ((*head)[i].Path, (*sessions)[i].Path) << limit;
      EXPECT_EQ((*head)[i].Turns, (*sessions)[i].Turns) << limit;
      EXPECT_EQ((*head)[i].Preview, (*sessions)[i].Preview) << limit;
    }
  }

  auto branches = ListBranches(dir_);
  ASSERT_TRUE(branches) << branches.error().Message();
  order.clear();
  for (const auto& br : *branches) order.push_back(br.ID);
  // Oldest first, equal creation times by id; the session with a bad sidecar is left out.
  EXPECT_EQ(order, (std::vector<std::string>{"b-meta", "0-tie", "a-plain", "f-damaged", "e-same-time"}));
  // ModTime comes from the file (t1), not from the sidecar's updated_at.
  EXPECT_EQ((*branches)[0].ModTime, t1);
  // Index 2 is a-plain, which has no sidecar, so both of its times are the file's t1.
  EXPECT_EQ((*branches)[2].CreatedAt, t1);
  EXPECT_EQ((*branches)[2].UpdatedAt, t1);
  EXPECT_EQ((*branches)[2].Turns, 2);

  // A directory that does not exist gives empty listings rather than an error.
  auto no_sessions = ListSessions(path("missing"));
  ASSERT_TRUE(no_sessions);
  EXPECT_TRUE(no_sessions->empty());
  auto no_branches = ListBranches(path("missing"));
  ASSERT_TRUE(no_branches);
  EXPECT_TRUE(no_branches->empty());
}

}  // namespace
}  // namespace penlark::agent
