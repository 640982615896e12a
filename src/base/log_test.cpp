/*
 * Tests the logger through a capturing writer installed for each test: the record layout after the
 * timestamp, quoting, the threshold, redaction, records staying whole under concurrency, and the
 * default path to standard error. TearDown puts back the default writer and the Info threshold,
 * because both are process-wide and would otherwise leak into later tests.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace penlark::base::log {
namespace {

using namespace std::chrono_literals;

class LogTest : public ::testing::Test {
 protected:
  // The logger calls the sink under its own mutex. mu_ also guards lines_ against reads from
  // lines().
  void SetUp() override {
    SetWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // An empty writer restores standard error. The level is reset because it is shared by every
    // test.
    SetWriter(nullptr);
    SetLevel(Level::Info);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The record without its timestamp, which must have the form "2006/01/02 15:04:05 ".
  static std::string body(const std::string& line) {
    // 'd' marks a position that must hold a digit.
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    bool ok = line.size() > kShape.size();
    for (size_t i = 0; ok && i < kShape.size(); ++i) {
      ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    }
    EXPECT_TRUE(ok) << line;
    // On a mismatch the whole line is returned, so the failing comparison shows it.
    return ok ? line.substr(kShape.size()) : line;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, OneLineWithLevelMessageAndAttributes) {
  // A duration attribute is formatted by Sprintf's %v, so 1500ms prints as 1.5s.
  Info("server started", {{"port", 8080}, {"dir", "/tmp/my project"}, {"ok", true}, {"took", 1500ms}});
  Warn("odd", {{"empty", ""}, {"quote", "say \"hi\""}, {"eq", "a=b"}, {"nl", "a\nb"}, {"nbsp", "a\u00a0b"}});
  Error("failed", {{"err", base::Error("open x: permission denied")}, {"uni", "caf\u00e9"}});
  // A message with a line feed is quoted, and so is a key with a space. "café" stays bare because
  // é is printable.
  Info("multi\nline message", {{"bad key", 1}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(body(got[0]), "INFO server started port=8080 dir=\"/tmp/my project\" ok=true took=1.5s\n");
  EXPECT_EQ(body(got[1]), R"(WARN odd empty="" quote="say \"hi\"" eq="a=b" nl="a\nb" nbsp="a\u00a0b")"
                          "\n");
  EXPECT_EQ(body(got[2]), "ERROR failed err=\"open x: permission denied\" uni=caf\u00e9\n");
  EXPECT_EQ(body(got[3]), "INFO \"multi\\nline message\" \"bad key\"=1\n");
}

TEST_F(LogTest, ThresholdIsInfoUnlessChanged) {
  Debug("hidden");
  Info("shown");
  SetLevel(Level::Warn);
  Info("hidden too");
  Warn("warned");
  SetLevel(Level::Debug);
  Debug("now shown");
  // Level 2 lies between Info (0) and Warn (4), so it is named by its offset from Info.
  Log(static_cast<Level>(2), "between levels");
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(body(got[0]), "INFO shown\n");
  EXPECT_EQ(body(got[1]), "WARN warned\n");
  EXPECT_EQ(body(got[2]), "DEBUG now shown\n");
  EXPECT_EQ(body(got[3]), "INFO+2 between levels\n");
}

TEST_F(LogTest, RedactsSecretKeys) {
  // Redaction follows env::IsSecretName, so case and suffixes still match (TOKEN, openai_api_key),
  // while keyboard, tokens and monkey are kept.
  Info("request", {{"api_key", "sk-1"},
                   {"Key", "sk-2"},
                   {"TOKEN", "t"},
                   {"password", "p w"},
                   {"secret", "s"},
                   {"Authorization", "Bearer x"},
                   {"cookie", "c"},
                   {"openai_api_key", "sk-3"},
                   {"refresh_token", "r"},
                   {"X-Api-Key", "sk-4"},
                   {"keyboard", "kept"},
                   {"tokens", 12},
                   {"monkey", "kept"}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]),
            "INFO request api_key=[REDACTED] Key=[REDACTED] TOKEN=[REDACTED] password=[REDACTED] "
            "secret=[REDACTED] Authorization=[REDACTED] cookie=[REDACTED] openai_api_key=[REDACTED] "
            "refresh_token=[REDACTED] X-Api-Key=[REDACTED] keyboard=kept tokens=12 monkey=kept\n");
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  {
    // The jthreads join when the block closes, so every record is in lines_ before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i)
          Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(64, 'x')}});
      });
    }
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  const std::string pad(64, 'x');
  std::set<std::pair<int, int>> seen;
  for (const auto& line : got) {
    int t = -1, i = -1, n = 0;
    const std::string b = body(line);
    // %n records the offset after "pad=", and the rest must be exactly the pad and a line feed, so
    // a record spliced from two fails. The set of (thread, i) pairs confirms that none was lost or
    // duplicated.
    ASSERT_EQ(std::sscanf(b.c_str(), "INFO tick thread=%d i=%d pad=%n", &t, &i, &n), 2) << line;
    ASSERT_EQ(b.substr(static_cast<size_t>(n)), pad + "\n") << line;
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), got.size());
}

TEST_F(LogTest, WritesToStandardErrorByDefault) {
  SetWriter(nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Standard error is pointed at the pipe's write end only for the one Log call, then restored
  // from the saved descriptor.
  dup2(fds[1], STDERR_FILENO);
  Info("to stderr", {{"token", "abc"}});
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With both copies of the write end closed, read reaches end of file instead of blocking.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(body(out), "INFO to stderr token=[REDACTED]\n");
}

}  // namespace
}  // namespace penlark::base::log
