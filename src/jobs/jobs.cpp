#include "jobs/jobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"

namespace penlark::jobs {

namespace {

const base::ContextKey<std::shared_ptr<Manager>> kManagerKey;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last kMaxOutputBytes bytes written, in a ring that never holds more than that.
class Tail {
 public:
  void Append(std::string_view data) {
    total_ += static_cast<int64_t>(data.size());
    if (data.size() >= kMaxOutputBytes) {
      data = data.substr(data.size() - kMaxOutputBytes);
      ring_.assign(data.begin(), data.end());
      start_ = 0;
      return;
    }
    if (ring_.size() < kMaxOutputBytes) {
      size_t take = std::min(kMaxOutputBytes - ring_.size(), data.size());
      size_t want = ring_.size() + take;
      if (ring_.capacity() < want)
        ring_.reserve(std::min(kMaxOutputBytes, std::max(want, ring_.capacity() * 2)));
      ring_.insert(ring_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
      data.remove_prefix(take);
    }
    // Full: overwrite the oldest bytes.
    while (!data.empty()) {
      size_t n = std::min(data.size(), ring_.size() - start_);
      std::copy_n(data.data(), n, ring_.data() + start_);
      data.remove_prefix(n);
      start_ = (start_ + n) % ring_.size();
    }
  }

  // Position just past the last byte ever written.
  int64_t Total() const { return total_; }
  // Position of the oldest byte still kept.
  int64_t First() const { return total_ - static_cast<int64_t>(ring_.size()); }

  // The kept bytes from position `from` (at least First) to the end.
  std::string From(int64_t from) const {
    std::string out;
    if (ring_.empty() || from >= total_) return out;
    size_t len = static_cast<size_t>(total_ - from);
    size_t pos = (start_ + static_cast<size_t>(from - First())) % ring_.size();
    out.reserve(len);
    size_t first = std::min(len, ring_.size() - pos);
    out.append(ring_.data() + pos, first);
    out.append(ring_.data(), len - first);
    return out;
  }

  // The byte at position pos (First <= pos < Total).
  char At(int64_t pos) const { return ring_[(start_ + static_cast<size_t>(pos - First())) % ring_.size()]; }

 private:
  std::vector<char> ring_;
  size_t start_ = 0;  // index of the oldest byte once the ring is full
  int64_t total_ = 0;
};

// Where a read that wants to start at `want` can start, and how many bytes it lost: never before
// the oldest kept byte, and, when bytes were lost, not inside a character cut in two by the drop.
std::pair<int64_t, int64_t> readStart(const Tail& t, int64_t want) {
  if (want >= t.First()) return {want, 0};
  int64_t from = t.First();
  for (int i = 0; i < 3 && from < t.Total() && isContinuation(t.At(from)); ++i) ++from;
  return {from, from - want};
}

// About a century: longer limits mean no limit in practice, and stay clear of the clock's range.
constexpr int64_t kLongestWait = int64_t{1} << 32;

std::string droppedLine(int64_t n) { return base::Sprintf("[%d bytes of earlier output dropped]\n", n); }

}  // namespace

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::Running:
      return "running";
    case Status::Done:
      return "done";
    case Status::Failed:
      return "failed";
    case Status::Killed:
      return "killed";
  }
  return "";
}

struct Job::State {
  mutable std::mutex Mu;
  Tail Out;                // guarded by Mu
  int64_t ReadOffset = 0;  // guarded by Mu
  jobs::Status Status = jobs::Status::Running;
  std::string Result;
  bool ResultRead = false;
  base::Context Ctx;
  base::CancelFunc Cancel;
  std::atomic<bool> Done{false};  // set once the end was recorded
};

Job::Job(std::string id, std::string kind, std::string label, int64_t started_at)
    : ID(std::move(id)),
      Kind(std::move(kind)),
      Label(std::move(label)),
      StartedAt(started_at),
      st_(std::make_unique<State>()) {}

Status Job::Status() const {
  std::lock_guard lk(st_->Mu);
  return st_->Status;
}

void Writer::Write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lk(job_->st_->Mu);
  job_->st_->Out.Append(data);
}

// Shared by the manager and its job tasks, so a task that ends after the manager's last owner
// let go still finds what it records its end in.
struct Manager::State {
  std::shared_ptr<event::Sink> Sink;
  base::Context Root;
  base::CancelFunc CancelRoot;

  mutable std::mutex Mu;
  int64_t Seq = 0;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> Jobs;
  std::vector<std::string> Order;
  std::vector<std::string> Completed;
  std::vector<std::pair<std::shared_ptr<Job>, std::jthread>> Tasks;

  // Woken whenever a job's end has been recorded, and by the end of a waiting context.
  std::mutex DoneMu;
  std::condition_variable DoneCv;

  void Notice(event::Level level, std::string text) const {
    event::Event e;
    e.Kind = event::Kind::Notice;
    e.Level = level;
    e.Text = std::move(text);
    Sink->Emit(e);
  }

  std::shared_ptr<Job> Find(std::string_view id) const {
    std::lock_guard lk(Mu);
    auto it = Jobs.find(id);
    return it == Jobs.end() ? nullptr : it->second;
  }

  void Finish(const std::shared_ptr<Job>& job, Outcome outcome) {
    Job::State& js = *job->st_;
    jobs::Status status;
    const std::string desc = job->Label.empty() ? job->ID : base::Sprintf("%s (%s)", job->ID, job->Label);
    {
      // The end status and the ended-jobs note change together: whoever sees the job ended also
      // finds its note waiting.
      std::lock_guard lk(Mu);
      std::lock_guard jl(js.Mu);
      js.Result = std::move(outcome.Result);
      // A Kill that came first keeps its word, even if its cancel has not landed yet.
      if (js.Status == jobs::Status::Killed || js.Ctx.Done()) {
        js.Status = jobs::Status::Killed;
      } else if (outcome.Err) {
        js.Status = jobs::Status::Failed;
        if (js.Result.empty()) js.Result = outcome.Err->Message();
      } else {
        js.Status = jobs::Status::Done;
      }
      status = js.Status;
      Completed.push_back(base::Sprintf("%s — %s", desc, StatusText(status)));
    }
    switch (status) {
      case jobs::Status::Failed:
        Notice(event::Level::Warn, base::Sprintf("background %s failed: %s — %v", job->Kind, job->ID,
                                                 outcome.Err ? outcome.Err->Message() : std::string()));
        break;
      case jobs::Status::Killed:
        Notice(event::Level::Info, base::Sprintf("background %s killed: %s", job->Kind, job->ID));
        break;
      default:
        Notice(event::Level::Info, base::Sprintf("background %s finished: %s", job->Kind, job->ID));
        break;
    }

    {
      std::lock_guard lk(DoneMu);
      js.Done.store(true);
    }
    DoneCv.notify_all();
  }

  // Takes the tasks whose jobs have ended (all of them when `all`), to be joined by the caller
  // outside the lock.
  std::vector<std::jthread> TakeTasks(bool all) {
    std::vector<std::jthread> out;
    std::lock_guard lk(Mu);
    auto keep = Tasks.begin();
    for (auto it = Tasks.begin(); it != Tasks.end(); ++it) {
      if (all || it->first->st_->Done.load()) {
        out.push_back(std::move(it->second));
      } else {
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    Tasks.erase(keep, Tasks.end());
    return out;
  }
};

Manager::Manager(std::shared_ptr<event::Sink> sink) : st_(std::make_shared<State>()) {
  st_->Sink = sink ? std::move(sink) : event::Nop;
  auto [root, cancel] = base::Context::Background().WithCancel();
  st_->Root = root;
  st_->CancelRoot = cancel;
}

Manager::~Manager() {
  Close();
  for (auto& t : st_->TakeTasks(true)) {
    // A job whose function let go of the manager's last owner ends on its own; it keeps the
    // shared state alive until then.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
}

std::shared_ptr<Job> Manager::Start(std::string kind, std::string label, Func fn) {
  // Tasks of jobs that have ended are joined here, so a long session keeps no finished threads.
  { auto finished = st_->TakeTasks(false); }

  std::shared_ptr<Job> job;
  {
    std::lock_guard lk(st_->Mu);
    ++st_->Seq;
    std::string id = base::Sprintf("%s-%d", kind, st_->Seq);
    job.reset(new Job(id, kind, std::move(label), nowMillis()));
    auto [ctx, cancel] = st_->Root.WithCancel();
    job->st_->Ctx = ctx;
    job->st_->Cancel = cancel;
    st_->Jobs.emplace(id, job);
    st_->Order.push_back(id);
  }

  if (job->Label.empty()) {
    st_->Notice(event::Level::Info, base::Sprintf("background %s started: %s", job->Kind, job->ID));
  } else {
    st_->Notice(event::Level::Info,
                base::Sprintf("background %s started: %s (%s)", job->Kind, job->ID, job->Label));
  }

  std::jthread task([st = st_, job, fn = std::move(fn)] {
    Writer out(job);
    Outcome outcome;
    try {
      outcome = fn(job->st_->Ctx, out);
    } catch (const std::exception& e) {
      outcome.Err = base::Error(e.what());
    } catch (...) {
      outcome.Err = base::Error("job function failed with an unknown exception");
    }
    st->Finish(job, std::move(outcome));
  });
  {
    std::lock_guard lk(st_->Mu);
    st_->Tasks.emplace_back(job, std::move(task));
  }
  return job;
}

NewOutput Manager::Output(std::string_view id) {
  auto job = st_->Find(id);
  if (!job) return {};
  Job::State& js = *job->st_;
  std::lock_guard lk(js.Mu);
  NewOutput r;
  r.Found = true;
  r.Status = js.Status;
  auto [from, dropped] = readStart(js.Out, js.ReadOffset);
  r.Dropped = dropped;
  r.Text = js.Out.From(from);
  js.ReadOffset = js.Out.Total();
  if (r.Text.empty() && r.Status != Status::Running && !js.Result.empty() && !js.ResultRead) {
    r.Text = js.Result;
    js.ResultRead = true;
  }
  if (dropped > 0) r.Text = droppedLine(dropped) + r.Text;
  return r;
}

bool Manager::Kill(std::string_view id) {
  auto job = st_->Find(id);
  if (!job) return false;
  Job::State& js = *job->st_;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(js.Mu);
    if (js.Status != Status::Running) return false;
    js.Status = Status::Killed;
    cancel = js.Cancel;
  }
  cancel();
  return true;
}

std::vector<Result> Manager::Wait(const base::Context& ctx, const std::vector<std::string>& ids,
                                  int64_t seconds) {
  std::vector<std::shared_ptr<Job>> selected;
  {
    std::lock_guard lk(st_->Mu);
    if (ids.empty()) {
      for (const auto& id : st_->Order) {
        const auto& job = st_->Jobs.at(id);
        std::lock_guard jl(job->st_->Mu);
        if (job->st_->Status == Status::Running) selected.push_back(job);
      }
    } else {
      for (const auto& id : ids) {
        auto it = st_->Jobs.find(id);
        if (it != st_->Jobs.end()) selected.push_back(it->second);
      }
    }
  }
  if (selected.empty()) return {};

  {
    // One limit for the whole wait, however many jobs it covers.
    std::optional<base::SteadyTime> until;
    // The limit comes from the model: a huge one must not overflow the clock.
    if (seconds > 0)
      until = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kLongestWait));
    // Registered before the lock is taken: the callback takes it itself.
    State& st = *st_;
    base::DoneRegistration reg = ctx.OnDone([&st] {
      { std::lock_guard lk(st.DoneMu); }
      st.DoneCv.notify_all();
    });
    std::unique_lock lk(st.DoneMu);
    for (const auto& job : selected) {
      auto ended = [&] { return job->st_->Done.load() || ctx.Done(); };
      bool in_time = until ? st.DoneCv.wait_until(lk, *until, ended) : (st.DoneCv.wait(lk, ended), true);
      if (!in_time || ctx.Done()) break;
    }
  }

  std::vector<Result> out;
  out.reserve(selected.size());
  for (const auto& job : selected) {
    Job::State& js = *job->st_;
    std::lock_guard lk(js.Mu);
    Result r{.ID = job->ID, .Kind = job->Kind, .Label = job->Label, .Status = js.Status};
    auto [from, dropped] = readStart(js.Out, 0);
    r.Dropped = dropped;
    if (!js.Result.empty()) {
      r.Output = js.Result;
    } else {
      r.Output = js.Out.From(from);
      if (dropped > 0) r.Output = droppedLine(dropped) + r.Output;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<View> Manager::Running() const {
  std::vector<View> out;
  std::lock_guard lk(st_->Mu);
  for (const auto& id : st_->Order) {
    const auto& job = st_->Jobs.at(id);
    std::lock_guard jl(job->st_->Mu);
    if (job->st_->Status != Status::Running) continue;
    out.push_back(View{job->ID, job->Kind, job->Label, job->st_->Status, job->StartedAt});
  }
  return out;
}

std::string Manager::DrainCompletedNote() {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(st_->Mu);
    lines.swap(st_->Completed);
  }
  if (lines.empty()) return {};
  std::string note = "Background jobs finished since your last message: ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) note += "; ";
    note += lines[i];
  }
  note += ". Read their output with bash_output or wait if you still need it.";
  return note;
}

void Manager::Close() { st_->CancelRoot(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink) {
  return std::make_shared<Manager>(std::move(sink));
}

base::Context WithManager(const base::Context& ctx, std::shared_ptr<Manager> m) {
  if (!m) return ctx;
  return ctx.WithValue(kManagerKey, std::move(m));
}

std::shared_ptr<Manager> FromContext(const base::Context& ctx) {
  if (const auto* m = ctx.Value(kManagerKey)) return *m;
  return nullptr;
}

}  // namespace penlark::jobs
