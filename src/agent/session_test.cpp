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
  EXPECT_EQ((*loaded)->Snapshot(), richConversation());
  EXPECT_EQ((*loaded)->RewriteVersion(), 0);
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
  EXPECT_EQ((*loaded)->Snapshot(), s->Snapshot());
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
  ASSERT_TRUE((*loaded)->Save(path("foreign.jsonl")));
  EXPECT_EQ(
      read("foreign.jsonl"),
      "{\"role\":\"user\",\"content\":\"a \\u003cb\\u003e \\u0026 c\"}\n"
      "{\"role\":\"assistant\",\"content\":\"ok\"}\n"
      "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c\",\"name\":\"ls\",\"arguments\":\"{}\"}]}\n");
}

TEST_F(SessionFiles, DamageOnTheLastLineKeepsEarlierMessages) {
  const std::string good =
      "{\"role\":\"user\",\"content\":\"one\"}\n{\"role\":\"assistant\",\"content\":\"two\"}\n";
  struct Case {
    std::string Name;
    std::string Text;
    size_t WantMessages;  // messages loaded, or npos when the load must fail
  };
  const std::vector<Case> cases = {
      {"cut mid-object", good + "{\"role\":\"user\",\"cont", 2},
      {"cut mid-string with trailing newline", good + "{\"role\":\"user\",\"content\":\"thr\n", 2},
      {"garbage last line", good + "not json at all\n\n", 2},
      {"wrong type on last line", good + "{\"role\":3}\n", 2},
      {"damaged first of two lines", "{\"role\":\"user\",\"co\n{\"role\":\"user\",\"content\":\"x\"}\n",
       std::string::npos},
      {"damaged middle line", good + "{\"role\":\"user\"\n" + good, std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    write("d.jsonl", c.Text);
    auto loaded = LoadSession(path("d.jsonl"));
    if (c.WantMessages == std::string::npos) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().Message().starts_with("decode " + path("d.jsonl") + ": "))
          << loaded.error().Message();
    } else {
      ASSERT_TRUE(loaded) << loaded.error().Message();
      EXPECT_EQ((*loaded)->Size(), c.WantMessages);
    }
  }
}

TEST_F(SessionFiles, DecodeReportsTheOffsetOfTheDamage) {
  const std::string text = "{\"role\":\"user\",\"content\":\"one\"}\n{\"role\":\"us";
  DecodedMessages d = DecodeMessages(text);
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.ErrOffset, text.find('\n') + 1);
  EXPECT_TRUE(d.DamageOnLastLine);
  ASSERT_EQ(d.Messages.size(), 1u);
  // Braces and quotes inside strings do not confuse the value boundaries.
  DecodedMessages tricky =
      DecodeMessages("{\"role\":\"user\",\"content\":\"} { \\\" ]\"}{\"role\":\"user\"}");
  EXPECT_FALSE(tricky.Err);
  ASSERT_EQ(tricky.Messages.size(), 2u);
  EXPECT_EQ(tricky.Messages[0].Content, "} { \" ]");
}

// A session file nested 200,000 levels deep on its last line (a foreign writer, a damaged
// copy) loads the messages before it and never exhausts the stack.
TEST_F(SessionFiles, DeeplyNestedLineIsDamage) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string text = "{\"role\":\"user\",\"content\":\"one\"}\n"
                           "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c\",\"name\":\"x\",\"arguments\":" +
                           deep + "}]}\n";
  DecodedMessages d = DecodeMessages(text);
  ASSERT_TRUE(d.Err);
  EXPECT_NE(d.Err->Message().find("nesting too deep"), std::string::npos) << d.Err->Message();
  EXPECT_EQ(d.ErrOffset, text.find('\n') + 1);
  ASSERT_EQ(d.Messages.size(), 1u);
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
  const auto got = (*loaded)->Snapshot();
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
