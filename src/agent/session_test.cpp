#include "agent/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/save.h"
#include "base/fs.h"
#include "tests/support/address_space.h"
#include "tests/support/temp_dir.h"

namespace penlark::agent {
namespace {

namespace stdfs = std::filesystem;
using provider::Message;
using provider::ToolCall;

class SessionFiles : public testsupport::TempDirTest {
 protected:
  std::string read(const std::string& name) const {
    auto data = base::fs::ReadFile(path(name));
    return data ? *data : "<unreadable>";
  }
};

Message msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A conversation that uses every field of the line format, and text that must be escaped.
std::vector<Message> richConversation() {
  Message assistant = msg("assistant", "I will read <chapter 1> & outline");
  assistant.ReasoningContent = "think";
  assistant.ReasoningSignature = "sig";
  assistant.ToolCalls = {{"call_1", "read_file", R"({"path":"ch1.md"})"}};
  Message tool = msg("tool", "第一章\n");
  tool.ToolCallID = "call_1";
  tool.Name = "read_file";
  return {msg("system", "be brief"), msg("user", "hi"), assistant, tool};
}

TEST_F(SessionFiles, SaveWritesCanonicalLinesAndLoadsBack) {
  auto s = NewSession("be brief");
  const auto conversation = richConversation();
  for (size_t i = 1; i < conversation.size(); ++i) s->Add(conversation[i]);
  ASSERT_TRUE(s->Save(path("sub/dir/a.jsonl")));

  EXPECT_EQ(
      read("sub/dir/a.jsonl"),
      "{\"role\":\"system\",\"content\":\"be brief\"}\n"
      "{\"role\":\"user\",\"content\":\"hi\"}\n"
      "{\"role\":\"assistant\",\"content\":\"I will read \\u003cchapter 1\\u003e \\u0026 outline\","
      "\"reasoning_content\":\"think\",\"reasoning_signature\":\"sig\","
      "\"tool_calls\":[{\"id\":\"call_1\",\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"ch1."
      "md\\\"}\"}]}\n"
      "{\"role\":\"tool\",\"content\":\"第一章\\n\",\"tool_call_id\":\"call_1\",\"name\":\"read_file\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path("sub/dir/a.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the session folder it made

  auto loaded = LoadSession(path("sub/dir/a.jsonl"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Conversation->Snapshot(), richConversation());
  EXPECT_EQ(loaded->Conversation->RewriteVersion(), 0);
  // Nothing but the session file is left in the directory.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path("sub/dir")), stdfs::directory_iterator()), 1);
}

// One message per line whatever the texts hold: line breaks, NUL and the Unicode separators in
// contents, reasoning, ids and tool-call arguments (between their tokens too) are escaped.
TEST_F(SessionFiles, SeparatorsInsideMessagesStayOnTheirLine) {
  const std::string seps = std::string("a\nb\rc\0d", 7) + "\xE2\x80\xA8" + "e" + "\xE2\x80\xA9";
  Message assistant = msg("assistant", seps);
  assistant.ReasoningContent = seps;
  assistant.ToolCalls = {{"call" + seps, "read_file", "{\"path\":\n{\"jsonrpc\":\"2.0\",\"id\":1}\r\n}"},
                         {"call_2", "t" + seps, "{\"a\":\"x\xE2\x80\xA8y\"}\xE2\x80\xA9"}};
  Message tool = msg("tool", seps);
  tool.ToolCallID = "call" + seps;
  auto s = NewSession(seps);
  s->Add(msg("user", seps));
  s->Add(assistant);
  s->Add(tool);
  ASSERT_TRUE(s->Save(path("a.jsonl")));
  const std::string text = read("a.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_TRUE(text.ends_with("\n"));
  for (std::string_view bad : std::vector<std::string_view>{"\r", std::string_view("\0", 1), "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(text.find(bad), std::string::npos);
  }
  auto loaded = LoadSession(path("a.jsonl"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Conversation->Snapshot(), s->Snapshot());
}

TEST_F(SessionFiles, SaveOfEmptySessionAndErrors) {
  auto s = NewSession("");
  EXPECT_EQ(s->Size(), 0u);
  ASSERT_TRUE(s->Save(path("empty.jsonl")));
  EXPECT_EQ(read("empty.jsonl"), "");

  auto empty = s->Save("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty session path");

  write("file", "x");
  auto blocked = s->Save(path("file/inner/a.jsonl"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("create session dir: ")) << blocked.error().Message();

  auto missing = LoadSession(path("nope.jsonl"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

// A session path that names a device, or a file over the cap, is refused without being read
// (in a child whose memory is capped, so a reader growing without bound fails here).
TEST_F(SessionFiles, WhatIsNotASessionFileIsNotReadWhole) {
  ASSERT_EQ(::symlink("/dev/zero", path("zero.jsonl").c_str()), 0);
  { std::ofstream(path("huge.jsonl")) << ""; }
  ASSERT_EQ(::truncate(path("huge.jsonl").c_str(), static_cast<off_t>(kSessionFileCap) + 1), 0);  // sparse
  EXPECT_EXIT(
      {
        if (!testsupport::LimitAddressSpace(size_t{256} << 20)) std::exit(2);
        auto zero = LoadSession(path("zero.jsonl"));
        auto huge = LoadSession(path("huge.jsonl"));
        SessionSummary summary = ScanSessionFile(path("zero.jsonl"));
        bool ok = !zero && zero.error().Message().find("not a regular file") != std::string::npos && !huge &&
                  huge.error().Message().find("larger than") != std::string::npos && summary.Turns == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Listings remember each file's summary; every way a session file can change is seen on the next
// scan: an append, a rename over it, and a rewrite of equal size whose times were put back.
TEST_F(SessionFiles, ScanSummaryFollowsEveryChangeOfTheFile) {
  const std::string one = "{\"role\":\"user\",\"content\":\"first draft\"}\n";
  write("s.jsonl", one);
  SessionSummary before = ScanSessionFile(path("s.jsonl"));
  EXPECT_EQ(before.Turns, 1);
  EXPECT_EQ(before.Preview, "first draft");

  write("s.jsonl", one + "{\"role\":\"user\",\"content\":\"second\"}\n");
  EXPECT_EQ(ScanSessionFile(path("s.jsonl")).Turns, 2);

  write("other.jsonl", "{\"role\":\"user\",\"content\":\"other draft\"}\n");
  ASSERT_EQ(::rename(path("other.jsonl").c_str(), path("s.jsonl").c_str()), 0);
  SessionSummary renamed = ScanSessionFile(path("s.jsonl"));
  EXPECT_EQ(renamed.Turns, 1);
  EXPECT_EQ(renamed.Preview, "other draft");

  struct stat st {};
  ASSERT_EQ(::stat(path("s.jsonl").c_str(), &st), 0);
  write("s.jsonl", "{\"role\":\"user\",\"content\":\"final draft\"}\n");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("s.jsonl").c_str(), times, 0), 0);
  EXPECT_EQ(ScanSessionFile(path("s.jsonl")).Preview, "final draft");
}

TEST_F(SessionFiles, ForeignWriterIsReadAndRewrittenCanonically) {
  // Another writer: keys in another order, no HTML escaping, unknown keys, several objects on
  // one line and blank lines between them.
  write("foreign.jsonl",
        "{\"content\":\"a <b> & c\",\"extra\":1,\"role\":\"user\"}  "
        "{\"role\":\"assistant\",\"content\":\"ok\"}\n\n"
        "{\"name\":\"\",\"role\":\"assistant\",\"tool_calls\":[{\"arguments\":\"{}\",\"name\":\"ls\",\"id\":"
        "\"c\",\"x\":2}]}\n");
  auto loaded = LoadSession(path("foreign.jsonl"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->Conversation->Save(path("foreign.jsonl")));
  EXPECT_EQ(
      read("foreign.jsonl"),
      "{\"role\":\"user\",\"content\":\"a \\u003cb\\u003e \\u0026 c\"}\n"
      "{\"role\":\"assistant\",\"content\":\"ok\"}\n"
      "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c\",\"name\":\"ls\",\"arguments\":\"{}\"}]}\n");
}

// One bad line, wherever it stands and whatever is wrong with it, costs that line only: the other
// lines load, the bad one is named by its line in the file, and the file stays as it was.
TEST_F(SessionFiles, BadLineIsSkippedAndNamed) {
  const std::string good =
      "{\"role\":\"user\",\"content\":\"one\"}\n{\"role\":\"assistant\",\"content\":\"two\"}\n";
  const std::string x = "{\"role\":\"user\",\"content\":\"x\"}\n";
  struct Case {
    std::string Name;
    std::string Text;
    size_t WantMessages;
    std::vector<SkippedLine> WantSkipped;
  };
  const std::vector<Case> cases = {
      {"cut mid-object at the end", good + "{\"role\":\"user\",\"cont", 2, {{3, "cut short"}}},
      {"cut mid-string with a line feed after",
       good + "{\"role\":\"user\",\"content\":\"thr\n",
       2,
       {{3, "cut short"}}},
      {"garbage last line", good + "not json at all\n\n", 2, {{3, "not valid JSON"}}},
      {"damaged first line", "{\"role\":\"user\",\"co\n" + x, 1, {{1, "cut short"}}},
      {"damaged middle line", good + "{\"role\":\"user\"\n" + good, 4, {{3, "cut short"}}},
      {"NUL bytes", good + std::string("\0\0\0\n", 4) + good, 4, {{3, "not valid JSON"}}},
      {"a NUL byte in a string",
       good + std::string("{\"role\":\"user\",\"content\":\"a\0b\"}\n", 32) + x,
       3,
       {{3, "not valid JSON"}}},
      {"invalid UTF-8",
       good + "{\"role\":\"user\",\"content\":\"\xff\xfe\"}\n" + x,
       3,
       {{3, "not valid JSON"}}},
      {"a number for the role", good + "{\"role\":3}\n" + x, 3, {{3, "field \"role\" is not a string"}}},
      {"a number for the content",
       x + "{\"role\":\"user\",\"content\":5}\n" + x,
       2,
       {{2, "field \"content\" is not a string"}}},
      {"tool calls that are no list",
       x + "{\"role\":\"assistant\",\"tool_calls\":\"ls\"}\n" + x,
       2,
       {{2, "field \"tool_calls\" is not an array"}}},
      {"an array", x + "[1,2]\n" + x, 2, {{2, "message is not a JSON object"}}},
      {"no role", x + "{}\n" + x, 2, {{2, "no role"}}},
      {"an unknown role",
       x + "{\"role\":\"narrator\",\"content\":\"y\"}\n" + x,
       2,
       {{2, "unknown role \"narrator\""}}},
      {"a well-formed value over two lines",
       x + "{\"role\":\n5}\n" + x,
       2,
       {{2, "field \"role\" is not a string"}}},
      {"junk after a message on its line",
       "{\"role\":\"user\",\"content\":\"a\"} junk\n" + x,
       2,
       {{1, "not valid JSON"}}},
      {"two bad lines",
       "nope\n" + x + "{\"role\":7}\n" + x,
       2,
       {{1, "not valid JSON"}, {3, "field \"role\" is not a string"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A name per case: the scan's cache would take a rewrite within the clock's tick for the same file.
    const std::string name = "d" + std::to_string(n++) + ".jsonl";
    write(name, c.Text);
    auto loaded = LoadSession(path(name));
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->Conversation->Size(), c.WantMessages);
    EXPECT_EQ(loaded->Skipped, c.WantSkipped);
    // The file is left as it is, and kept whole beside it for the next save, which leaves the line out.
    EXPECT_EQ(read(name), c.Text);
    EXPECT_EQ(loaded->Kept, path(name) + ".damaged");
    EXPECT_EQ(read(name + ".damaged"), c.Text);
    // The listing counts the turns a resume finds.
    int64_t users = 0;
    for (const auto& m : loaded->Conversation->Snapshot()) users += m.Role == "user" ? 1 : 0;
    EXPECT_EQ(ScanSessionFile(path(name)).Turns, users);
  }
}

// The copy of a damaged file is made once per damage: a second load of the same file keeps the
// copy it made, a later damage of the rewritten file gets a copy of its own, and a clean file none.
TEST_F(SessionFiles, DamagedFileIsKeptOncePerDamage) {
  const std::string x = "{\"role\":\"user\",\"content\":\"x\"}\n";
  write("k.jsonl", x + "first damage\n" + x);
  ASSERT_TRUE(LoadSession(path("k.jsonl")));
  auto again = LoadSession(path("k.jsonl"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Kept, path("k.jsonl.damaged"));
  ASSERT_TRUE(again->Conversation->Save(path("k.jsonl")));
  write("k.jsonl", read("k.jsonl") + "second damage\n");
  auto later = LoadSession(path("k.jsonl"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Kept, path("k.jsonl.damaged-2"));
  EXPECT_EQ(read("k.jsonl.damaged"), x + "first damage\n" + x);
  EXPECT_EQ(read("k.jsonl.damaged-2"), x + x + "second damage\n");
  write("clean.jsonl", x);
  auto clean = LoadSession(path("clean.jsonl"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->Kept, "");
  EXPECT_FALSE(stdfs::exists(path("clean.jsonl.damaged")));
  // No listing takes a copy for a session.
  auto list = ListSessions(dir_);
  ASSERT_TRUE(list);
  for (const auto& row : *list) EXPECT_FALSE(row.Path.find(".damaged") != std::string::npos) << row.Path;
}

TEST_F(SessionFiles, DecodeFindsValuesByTheirBrackets) {
  // Braces and quotes inside strings do not confuse the value boundaries.
  DecodedMessages tricky =
      DecodeMessages("{\"role\":\"user\",\"content\":\"} { \\\" ]\"}{\"role\":\"user\"}");
  EXPECT_TRUE(tricky.Skipped.empty());
  ASSERT_EQ(tricky.Messages.size(), 2u);
  EXPECT_EQ(tricky.Messages[0].Content, "} { \" ]");
}

// A line nested 200,000 levels deep (a foreign writer, a damaged copy) is skipped like any other
// bad line, and never exhausts the stack.
TEST_F(SessionFiles, DeeplyNestedLineIsDamage) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string text =
      "{\"role\":\"user\",\"content\":\"one\"}\n"
      "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c\",\"name\":\"x\",\"arguments\":" +
      deep + "}]}\n{\"role\":\"user\",\"content\":\"three\"}\n";
  DecodedMessages d = DecodeMessages(text);
  EXPECT_EQ(d.Skipped, (std::vector<SkippedLine>{{2, "nested too deep"}}));
  ASSERT_EQ(d.Messages.size(), 2u);
  EXPECT_EQ(d.Messages[1].Content, "three");
}

TEST_F(SessionFiles, ConcurrentSavesLeaveOneCompleteFile) {
  // Several savers write different versions of the conversation to the same file while the
  // conversation grows; every save must leave a complete file and no temporary file behind.
  auto s = NewSession("sys");
  for (int i = 0; i < 50; ++i) s->Add(msg("user", std::string(200, 'a' + i % 26)));
  std::atomic<bool> failed{false};
  std::vector<std::thread> savers;
  for (int t = 0; t < 6; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!s->Save(path("c.jsonl"))) failed = true;
      }
    });
  }
  for (int i = 0; i < 100; ++i) s->Add(msg("assistant", "more"));
  for (auto& t : savers) t.join();
  EXPECT_FALSE(failed);

  auto loaded = LoadSession(path("c.jsonl"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const auto got = loaded->Conversation->Snapshot();
  const auto all = s->Snapshot();
  ASSERT_GE(got.size(), 51u);
  EXPECT_EQ(got, std::vector<Message>(all.begin(), all.begin() + got.size()));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
}

TEST(Session, ContentSnapshotAndRewriteCounter) {
  auto s = NewSession("  system prompt  ");
  ASSERT_EQ(s->Size(), 1u);
  EXPECT_EQ(s->Snapshot()[0].Content, "  system prompt  ");
  EXPECT_FALSE(s->HasContent());
  s->Add(msg("assistant", "x"));
  EXPECT_TRUE(s->HasContent());
  EXPECT_EQ(s->Read([](const std::vector<Message>& m) { return m.back().Content; }), "x");

  auto snap = s->Snapshot();
  s->Replace({msg("user", "replaced")});
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_EQ(s->Snapshot(), std::vector<Message>{msg("user", "replaced")});
  EXPECT_EQ(s->RewriteVersion(), 0);  // Replace alone is no rewrite
  s->IncrementRewrite();
  s->IncrementRewrite();
  EXPECT_EQ(s->RewriteVersion(), 2);
}

TEST(SessionPath, NamesStartWithTheUtcTime) {
  // 20060102-150405.000000000
  auto is_stamp = [](const std::string& t) {
    if (t.size() != 25 || t[8] != '-' || t[15] != '.') return false;
    for (size_t i = 0; i < t.size(); ++i) {
      if (i != 8 && i != 15 && !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
  };
  struct Case {
    std::string Label, Suffix;
  };
  for (const auto& c : std::vector<Case>{{"a/b\\c d", "-a-b-c d.jsonl"}, {"", "-session.jsonl"}}) {
    const std::string p = NewSessionPath("/x/sessions", c.Label);
    ASSERT_TRUE(p.starts_with("/x/sessions/")) << p;
    const std::string name = p.substr(std::string("/x/sessions/").size());
    ASSERT_TRUE(name.ends_with(c.Suffix)) << name;
    EXPECT_TRUE(is_stamp(name.substr(0, name.size() - c.Suffix.size()))) << name;
  }
  EXPECT_EQ(ContinueSessionPath("/cur.jsonl", "/x", "l"), "/cur.jsonl");
  EXPECT_TRUE(ContinueSessionPath("", "/x", "l").starts_with("/x/"));
  EXPECT_EQ(ContinueSessionPath("", "", "l"), "");
}

TEST(SessionPreview, CutsAfterEightyCodePoints) {
  const std::string eighty(80, 'x');
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "字";
  std::string wide77;
  for (int i = 0; i < 77; ++i) wide77 += "字";
  EXPECT_EQ(PreviewText("  " + eighty + "\n"), eighty);
  EXPECT_EQ(PreviewText(wide), wide77 + "…");
}

}  // namespace
}  // namespace penlark::agent
