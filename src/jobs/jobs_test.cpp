/*
 * Tests the background job manager against real shell processes and against in-process job
 * functions. It covers id numbering, incremental reads, the failure and kill paths, the single
 * Wait limit, the ended-jobs note, Close and destruction, output capping and concurrent use. Each
 * test gets a fresh manager whose notices are recorded by a sink, so assertions can check both the
 * returned structures and the exact notice texts. Jobs that must act on cue are steered through
 * channels or an atomic flag. States reached on another task are awaited by polling with
 * Eventually rather than by fixed sleeps.
 */
#include "jobs/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/format.h"
#include "base/process.h"

namespace penlark::jobs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records the notices the manager emits.
class Notices : public event::Sink {
 public:
  // Only notice events are kept, each prefixed by its level, so tests can compare whole strings
  // such as "warn: background bash failed: ...". Warn maps to "warn: " and every other level to
  // "info: ".
  void Emit(const event::Event& e) override {
    if (e.Kind != event::Kind::Notice) return;
    std::lock_guard lk(mu_);
    texts_.push_back((e.Level == event::Level::Warn ? "warn: " : "info: ") + e.Text);
  }
  // Returns a copy taken under the lock, so a caller can search it while job tasks keep emitting.
  std::vector<std::string> Texts() const {
    std::lock_guard lk(mu_);
    return texts_;
  }
  bool Has(const std::string& text) const {
    auto t = Texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Polls until pred holds, for at most 30 s.
bool Eventually(const std::function<bool()>& pred) {
  // The last pred() after the loop gives one final check past the deadline, so a condition that
  // became true during the final sleep still counts.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A job that runs a shell script in its own process group, its output going to the job.
Func Shell(std::string script) {
  return [script](const base::Context& ctx, Writer& out) -> Outcome {
    base::ProcessOptions o;
    o.Argv = {"/bin/sh", "-c", script};
    // Stderr is merged into stdout, so "echo partial" and any shell error text both reach the
    // job's output.
    o.NewSession = true;
    o.StdinNull = true;
    o.MergeStderr = true;
    base::RunOptions run;
    run.MaxOutputBytes = 1;  // the job keeps the output, not the run
    run.OnChunk = [&out](base::OutputStream, std::string_view chunk) { out.Write(chunk); };
    run.CloseWait = 5s;
    auto r = base::RunProcess(ctx, o, {}, run);
    // A run that could not start or was cut off returns its error. A nonzero exit becomes "exit
    // status N" with an empty result text; for example, exit 3 gives "exit status 3".
    if (!r) return {"", r.error()};
    if (r->ExitCode != 0) return {"", base::Error(base::Sprintf("exit status %d", r->ExitCode))};
    return {};
  };
}

class JobsTest : public ::testing::Test {
 protected:
  // Without this, a write to a pipe whose reader has gone would raise SIGPIPE and end the test
  // process.
  void SetUp() override { base::IgnoreSigpipe(); }
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
  // Each test builds its own manager, so ids start again at 1 in every test.
  std::shared_ptr<Manager> m_ = NewManager(notices_);
  base::Context bg_ = base::Context::Background();
};

TEST_F(JobsTest, IdsShareOneSequenceAcrossKinds) {
  // "sleep 300" and the task blocked on its context both stay running until the fixture's manager
  // is destroyed, which cancels them.
  auto a = m_->Start("bash", "npm test", Shell("sleep 300"));
  auto b = m_->Start("task", "", [](const base::Context& ctx, Writer&) {
    ctx.Wait();
    return Outcome{};
  });
  auto c = m_->Start("bash", "", Shell("true"));
  EXPECT_EQ(a->ID, "bash-1");
  EXPECT_EQ(b->ID, "task-2");
  EXPECT_EQ(c->ID, "bash-3");
  // The label appears in parentheses only when it is not empty: "bash-1 (npm test)" but plain
  // "task-2".
  EXPECT_TRUE(notices_->Has("info: background bash started: bash-1 (npm test)"));
  EXPECT_TRUE(notices_->Has("info: background task started: task-2"));

  // Waiting for bash-3 to end first makes Running deterministic: two entries, in start order.
  ASSERT_TRUE(Eventually([&] { return c->Status() == Status::Done; }));
  auto running = m_->Running();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].ID, "bash-1");
  EXPECT_EQ(running[0].Label, "npm test");
  // A value in seconds would fail this bound, so it checks the unit.
  EXPECT_GT(running[0].StartedAt, 1'600'000'000'000) << "milliseconds since the epoch";
  EXPECT_EQ(running[1].ID, "task-2");
  EXPECT_EQ(StatusText(running[1].Status), "running");
}

TEST_F(JobsTest, ReadsReturnWhatIsNewThenTheResultOnce) {
  // The job writes a, b and c, one per step the test allows.
  base::Channel<int> go, wrote;
  // The job writes only after the test sends on go, and the test reads only after wrote, so each
  // Output sees exactly one new letter.
  auto job = m_->Start("task", "", [&](const base::Context& ctx, Writer& out) {
    for (std::string s : {"a", "b", "c"}) {
      // A cancelled context makes Receive fail and ends the job early instead of blocking forever.
      if (!go.Receive(ctx)) return Outcome{};
      out.Write(s);
      (void)wrote.Send(ctx, 1);
    }
    return Outcome{};
  });
  for (std::string want : {"a", "b", "c"}) {
    ASSERT_TRUE(go.Send(bg_, 1));
    ASSERT_TRUE(wrote.Receive(bg_));
    auto r = m_->Output(job->ID);
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.Text, want);
  }
  ASSERT_TRUE(Eventually([&] { return job->Status() == Status::Done; }));
  auto r = m_->Output(job->ID);
  // The job's result text is empty, so the read after its end has nothing to return even once.
  EXPECT_EQ(r.Text, "") << "an empty result is never returned";
  EXPECT_EQ(r.Status, Status::Done);
  // The notice goes out after the status changes, outside the job's locks.
  EXPECT_TRUE(Eventually([&] { return notices_->Has("info: background task finished: task-1"); }));

  // bash-9 was never issued: Output reports it as not found, and Kill returns false.
  auto unknown = m_->Output("bash-9");
  EXPECT_FALSE(unknown.Found);
  EXPECT_FALSE(m_->Kill("bash-9"));
}

TEST_F(JobsTest, FailedShellJobGivesItsOutputThenTheErrorOnce) {
  auto job = m_->Start("bash", "", Shell("echo partial; exit 3"));
  // A limit of 0 means no time limit, so this returns only once the job has ended.
  auto res = m_->Wait(bg_, {job->ID}, 0);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Status, Status::Failed);
  EXPECT_EQ(res[0].Output, "exit status 3") << "the result text wins over the buffer";

  // Wait did not move the read position, so the first read still gets "partial\n", the second the
  // error text and the third nothing.
  auto r = m_->Output(job->ID);
  EXPECT_EQ(r.Text, "partial\n");
  EXPECT_EQ(r.Status, Status::Failed);
  EXPECT_EQ(m_->Output(job->ID).Text, "exit status 3");
  EXPECT_EQ(m_->Output(job->ID).Text, "");
  EXPECT_TRUE(notices_->Has("warn: background bash failed: bash-1 — exit status 3"));
}

TEST_F(JobsTest, KillStopsARunningProcessOnce) {
  auto job = m_->Start("bash", "sleeper", Shell("sleep 300"));
  // Kill reports true and the status flips at once, while the sleep process may still be exiting.
  ASSERT_TRUE(m_->Kill(job->ID));
  EXPECT_EQ(job->Status(), Status::Killed) << "killed at once, before the job has ended";
  auto res = m_->Wait(bg_, {job->ID}, 0);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Status, Status::Killed);
  EXPECT_TRUE(notices_->Has("info: background bash killed: bash-1"));
  EXPECT_FALSE(m_->Kill(job->ID)) << "a finished job is not killed again";

  auto done = m_->Start("bash", "", Shell("true"));
  ASSERT_EQ(m_->Wait(bg_, {done->ID}, INT64_MAX).at(0).Status, Status::Done)
      << "a limit past the clock's range";
  // A job that already ended is not killed, and Kill leaves its Done status untouched.
  EXPECT_FALSE(m_->Kill(done->ID));
  EXPECT_EQ(done->Status(), Status::Done);
}

TEST_F(JobsTest, WaitHasOneLimitForAllItsJobs) {
  EXPECT_TRUE(m_->Wait(bg_, {}, 0).empty()) << "nothing runs: an empty list at once";

  std::vector<std::string> ids;
  // Five jobs that never finish on their own, plus one unknown id that Wait must skip.
  for (int i = 0; i < 5; ++i) ids.push_back(m_->Start("bash", "", Shell("sleep 300"))->ID);
  ids.push_back("bash-99");  // unknown ids are skipped
  auto start = std::chrono::steady_clock::now();
  // With a one-second limit, the five known jobs come back still running. An upper bound of 4 s
  // rather than 5 s catches a limit applied per job.
  auto res = m_->Wait(bg_, ids, 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(res.size(), 5u);
  for (auto& r : res) EXPECT_EQ(r.Status, Status::Running);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s) << "one second per job instead of one for the whole wait";

  // With no ids the running jobs are selected; a cancelled context ends the wait.
  auto [ctx, cancel] = bg_.WithCancel();
  // The context is cancelled before the call, so Wait returns at once with the five running jobs
  // that an empty id list selects.
  cancel();
  EXPECT_EQ(m_->Wait(ctx, {}, 0).size(), 5u);
}

TEST_F(JobsTest, CompletedNoteListsEndsInOrderOnce) {
  // Each job blocks on its own channel. b is released and awaited before a, so the note must list
  // the jobs in end order, not in start order.
  base::Channel<int> end_second, end_first;
  auto a = m_->Start("bash", "npm test", [&](const base::Context& ctx, Writer&) {
    (void)end_second.Receive(ctx);
    return Outcome{};
  });
  auto b = m_->Start("task", "", [&](const base::Context& ctx, Writer&) {
    (void)end_first.Receive(ctx);
    return Outcome{"", base::Error("boom")};
  });
  // Nothing has ended yet, so the drain is empty.
  EXPECT_EQ(m_->DrainCompletedNote(), "");
  ASSERT_TRUE(end_first.Send(bg_, 1));
  m_->Wait(bg_, {b->ID}, 0);
  ASSERT_TRUE(end_second.Send(bg_, 1));
  m_->Wait(bg_, {a->ID}, 0);
  // Entries read "id (label) — status", with the label part only when one was given, joined by ";
  // ".
  EXPECT_EQ(m_->DrainCompletedNote(),
            "Background jobs finished since your last message: task-2 — failed; bash-1 (npm test) — done. "
            "Read their output with bash_output or wait if you still need it.");
  // A drain empties the list, so a second drain right after returns nothing.
  EXPECT_EQ(m_->DrainCompletedNote(), "");
}

// Whoever sees a job ended finds its line in the ended-jobs note: a prompt composed at that moment
// must not miss it.
TEST_F(JobsTest, AJobSeenEndedIsInTheNote) {
  // Forty rounds of eight jobs are released together by one flag. As soon as a job reads as not
  // running, the test drains and checks that the job's line is somewhere in the notes collected so
  // far. A miss means a status change became visible before the end was recorded for the note.
  int missed = 0;
  for (int round = 0; round < 40; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::shared_ptr<Job>> jobs;
    for (int i = 0; i < 8; ++i) {
      jobs.push_back(m_->Start("task", "", [&go](const base::Context&, Writer&) {
        while (!go.load()) std::this_thread::yield();
        return Outcome{};
      }));
    }
    // Busy-yielding jobs all end within moments of this store, which makes the status change and
    // the note recording overlap as much as possible.
    go = true;
    std::string notes;
    std::vector<bool> seen(jobs.size(), false);
    for (size_t left = jobs.size(); left > 0;) {
      for (size_t i = 0; i < jobs.size(); ++i) {
        if (seen[i] || jobs[i]->Status() == Status::Running) continue;
        seen[i] = true;
        --left;
        notes += m_->DrainCompletedNote();
        if (notes.find(jobs[i]->ID + " — done") == std::string::npos) ++missed;
      }
    }
  }
  EXPECT_EQ(missed, 0);
}

TEST_F(JobsTest, CloseEndsRunningJobsAsKilled) {
  auto job = m_->Start("bash", "", Shell("sleep 300"));
  // Close cancels the sleep job's context, and the job ends as killed.
  m_->Close();
  auto res = m_->Wait(bg_, {job->ID}, 0);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Status, Status::Killed);
  EXPECT_TRUE(notices_->Has("info: background bash killed: bash-1"));

  // Started after Close: an already cancelled context.
  std::atomic<bool> saw_cancelled{false};
  // A job started after Close sees an already cancelled context. Although it returns "answer" with
  // no error, its status is Killed.
  auto late = m_->Start("task", "", [&](const base::Context& ctx, Writer&) {
    saw_cancelled = ctx.Done();
    return Outcome{"answer", {}};
  });
  EXPECT_EQ(m_->Wait(bg_, {late->ID}, 0).at(0).Status, Status::Killed);
  EXPECT_TRUE(saw_cancelled);
  // Both ends reach the note, in the order they happened.
  EXPECT_EQ(m_->DrainCompletedNote(),
            "Background jobs finished since your last message: bash-1 — killed; task-2 — killed. Read their "
            "output with bash_output or wait if you still need it.");
}

TEST_F(JobsTest, DestroyingTheManagerEndsItsJobs) {
  auto job = m_->Start("bash", "", Shell("sleep 300"));
  m_.reset();  // joins the job's task, which only ends once its process was killed
  EXPECT_EQ(job->Status(), Status::Killed);
}

TEST_F(JobsTest, OutputKeepsTheLatestMebibyteAndCountsWhatWasDropped) {
  // 3 MiB in 64 KiB writes: the last MiB is kept, 2 MiB are reported dropped.
  auto job = m_->Start("task", "", [](const base::Context&, Writer& out) {
    // 48 writes of 64 KiB make 3 MiB, and each write uses a letter cycling through the alphabet.
    // Only writes 32 to 47 fit in 1 MiB, so 2 MiB (2097152 bytes) are dropped.
    for (int i = 0; i < 48; ++i) out.Write(std::string(size_t{64} << 10, static_cast<char>('a' + i % 26)));
    return Outcome{};
  });
  m_->Wait(bg_, {job->ID}, 0);
  const int64_t dropped = int64_t{2} << 20;
  auto r = m_->Output(job->ID);
  EXPECT_EQ(r.Dropped, dropped);
  std::string marker = base::Sprintf("[%d bytes of earlier output dropped]\n", dropped);
  // Nothing was read before, so the first read returns the drop marker followed by the full kept
  // mebibyte.
  ASSERT_EQ(r.Text.size(), marker.size() + kMaxOutputBytes);
  EXPECT_EQ(r.Text.substr(0, marker.size()), marker);
  // Write 32 uses 'a' + 32 % 26, which is 'g'.
  EXPECT_EQ(r.Text[marker.size()], static_cast<char>('a' + 32 % 26)) << "the oldest kept write";
  EXPECT_EQ(r.Text.back(), static_cast<char>('a' + 47 % 26));
  // The result text is empty, so Wait reports the whole kept output, with the same marker and the
  // same count. The earlier read did not change that.
  auto w = m_->Wait(bg_, {job->ID}, 0).at(0);
  EXPECT_EQ(w.Dropped, dropped);
  EXPECT_EQ(w.Output, r.Text);

  // A drop that cuts a character in two drops the rest of it too.
  std::string e_acute = "\xC3\xA9";
  // 2^19 two-byte characters fill exactly 1 MiB, and the extra "x" forces one byte out. That would
  // split the first é, so its second byte goes too: 2 bytes are dropped and 1 MiB - 1 is kept.
  auto utf = m_->Start("task", "", [&](const base::Context&, Writer& out) {
    std::string s;
    for (size_t i = 0; i < kMaxOutputBytes / 2; ++i) s += e_acute;
    out.Write(s);
    out.Write("x");
    return Outcome{};
  });
  m_->Wait(bg_, {utf->ID}, 0);
  r = m_->Output(utf->ID);
  EXPECT_EQ(r.Dropped, 2);
  // The marker "[2 bytes of earlier output dropped]\n" is 36 bytes; the 38 bytes checked add the
  // first é that was kept.
  EXPECT_EQ(r.Text.substr(0, 38), "[2 bytes of earlier output dropped]\n\xC3\xA9");
  EXPECT_EQ(r.Text.size(), 36 + kMaxOutputBytes - 1);
}

TEST_F(JobsTest, YesStaysWithinItsCap) {
  // yes writes without end, so the test keeps reading until some read reports bytes that were
  // dropped before it could return them.
  auto job = m_->Start("bash", "yes", Shell("exec yes"));
  // Read while it writes until a read had to skip output.
  int64_t dropped = 0;
  size_t largest = 0;
  ASSERT_TRUE(Eventually([&] {
    auto r = m_->Output(job->ID);
    largest = std::max(largest, r.Text.size());
    dropped += r.Dropped;
    return dropped > 0;
  }));
  ASSERT_TRUE(m_->Kill(job->ID));
  auto w = m_->Wait(bg_, {job->ID}, 0).at(0);
  EXPECT_EQ(w.Status, Status::Killed);
  EXPECT_GT(w.Dropped, 0);
  // The marker is followed directly by "y\n", so the kept text starts on a whole line of yes's
  // output.
  EXPECT_THAT(w.Output,
              ::testing::StartsWith(base::Sprintf("[%d bytes of earlier output dropped]\ny\n", w.Dropped)));
  // The 64 extra bytes leave room for the marker line on top of the capped output.
  EXPECT_LE(w.Output.size(), kMaxOutputBytes + 64);
  EXPECT_LE(largest, kMaxOutputBytes + 64);
}

TEST_F(JobsTest, ConcurrentReadersKillsAndEnds) {
  // Jobs write until killed while other tasks read, wait, list, drain and kill at the same time.
  constexpr int kJobs = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) {
    // Even indexes are "bash" jobs and odd ones "task" jobs. Each writes until its context is
    // cancelled, then returns "stopped".
    ids.push_back(m_->Start(i % 2 ? "task" : "bash", base::Sprintf("job %d", i),
                            [](const base::Context& ctx, Writer& out) {
                              while (!ctx.Done()) out.Write("line of output\n");
                              return Outcome{"stopped", {}};
                            })
                      ->ID);
  }
  std::atomic<bool> stop{false};
  std::mutex drained_mu;
  std::vector<std::string> notes;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    // Four readers call every query in a loop. Odd readers wait on all ids and even ones on
    // whatever is running, each with a 1 ms timeout so the loop keeps cycling.
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        for (auto& id : ids) (void)m_->Output(id);
        (void)m_->Running();
        auto [ctx, cancel] = bg_.WithTimeout(1ms);
        (void)m_->Wait(ctx, r % 2 ? ids : std::vector<std::string>{}, 0);
        if (auto n = m_->DrainCompletedNote(); !n.empty()) {
          std::lock_guard lk(drained_mu);
          notes.push_back(n);
        }
      }
    });
  }
  std::vector<std::jthread> killers;
  for (int k = 0; k < 2; ++k) {
    // The two killers split the jobs by parity, so each job gets exactly one Kill call.
    killers.emplace_back([&, k] {
      for (int i = k; i < kJobs; i += 2) (void)m_->Kill(ids[static_cast<size_t>(i)]);
    });
  }
  // Clearing the jthreads joins them, so every job has been killed before Wait (with no limit)
  // waits for all of them to end.
  killers.clear();
  auto res = m_->Wait(bg_, ids, 0);
  stop = true;
  // The readers are joined before the final drain, so no reader can drain after it and take an
  // entry away.
  readers.clear();
  if (auto n = m_->DrainCompletedNote(); !n.empty()) notes.push_back(n);

  ASSERT_EQ(res.size(), static_cast<size_t>(kJobs));
  for (auto& r : res) EXPECT_EQ(r.Status, Status::Killed) << r.ID;
  // Every end is announced exactly once across all drains.
  std::string all;
  for (auto& n : notes) all += n;
  for (auto& id : ids) {
    // Every job has a label ("job N"), so "id (" matches its note entry. With ids only up to 8, no
    // id is a prefix of another.
    size_t first = all.find(id + " (");
    ASSERT_NE(first, std::string::npos) << id;
    EXPECT_EQ(all.find(id + " (", first + 1), std::string::npos) << id;
  }
  EXPECT_TRUE(m_->Running().empty());
}

TEST(JobsContext, ManagerTravelsInTheContext) {
  auto bg = base::Context::Background();
  // A bare background context carries no manager.
  EXPECT_EQ(FromContext(bg), nullptr);
  EXPECT_EQ(WithManager(bg, nullptr), bg) << "an absent manager leaves the context as it is";
  auto m = NewManager(nullptr);
  EXPECT_EQ(FromContext(WithManager(bg, m)), m);
}

}  // namespace
}  // namespace penlark::jobs
