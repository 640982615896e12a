#include "proc/proc.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace penlark::proc {

namespace {

// What a watcher task shares with the ones that wait for it.
struct WatchState {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Finished = false;
};

// Owns the watcher tasks whose wait outlived KillTracked's time-out, and joins each one as soon
// as its wait returns. Its own task starts with the first such watcher and lives as long as the
// process; the object is never destroyed, so the process can end while a wait still hangs,
// without joining it.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();
    return *r;
  }

  void Adopt(std::jthread watcher, std::shared_ptr<WatchState> state) {
    std::lock_guard lk(mu_);
    if (!task_.joinable()) task_ = std::jthread([this] { loop(); });
    watchers_.push_back(Watcher{std::move(watcher), std::move(state)});
    cv_.notify_one();
  }

  // Called by a watcher task when its wait has returned.
  void Finished() {
    std::lock_guard lk(mu_);
    cv_.notify_one();
  }

 private:
  struct Watcher {
    std::jthread Task;
    std::shared_ptr<WatchState> State;
  };

  static bool done(const Watcher& w) {
    std::lock_guard lk(w.State->Mu);
    return w.State->Finished;
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      std::list<Watcher> ended;
      for (auto it = watchers_.begin(); it != watchers_.end();) {
        auto next = std::next(it);
        if (done(*it)) ended.splice(ended.end(), watchers_, it);
        it = next;
      }
      if (ended.empty()) {
        cv_.wait(lk);
        continue;
      }
      // Joined outside the lock; each task has set finished as its last step, so this is brief.
      lk.unlock();
      ended.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Watcher> watchers_;
  std::jthread task_;
};

}  // namespace

void KillTree(base::Process* p) {
  if (p != nullptr) p->Kill();
}

void KillTracked(base::Process* p, std::function<void()> wait, std::chrono::milliseconds timeout) {
  if (p == nullptr || p->Pid() <= 0) return;
  KillTree(p);

  auto state = std::make_shared<WatchState>();
  std::jthread watcher([state, wait = std::move(wait)] {
    if (wait) wait();
    {
      std::lock_guard lk(state->Mu);
      state->Finished = true;
      state->Cv.notify_all();
    }
    Reaper::Get().Finished();
  });
  bool finished;
  {
    std::unique_lock lk(state->Mu);
    finished = state->Cv.wait_for(lk, timeout, [&] { return state->Finished; });
  }
  // A wait that hangs must not hold up the caller beyond the limit: the reaper takes its task.
  if (!finished) Reaper::Get().Adopt(std::move(watcher), std::move(state));
}

std::string RunShellProbe(const base::Context& ctx, const std::string& shell, const std::vector<std::string>& args,
                          std::string_view script, std::chrono::milliseconds limit) {
  base::ProcessOptions opts;
  opts.Argv.push_back(shell);
  opts.Argv.insert(opts.Argv.end(), args.begin(), args.end());
  opts.Argv.emplace_back(script);
  opts.NewSession = true;
  opts.PipeStdin = true;  // closed at once: an empty input
  opts.MergeStderr = true;
  std::string out;
  constexpr size_t kMaxProbeOutput = size_t{1} << 20;
  base::RunOptions run;
  run.MaxOutputBytes = 1;  // the output is kept below, as it arrives
  run.OnChunk = [&](base::OutputStream, std::string_view chunk) {
    out.append(chunk.substr(0, std::min(chunk.size(), kMaxProbeOutput - std::min(kMaxProbeOutput, out.size()))));
  };
  // A start-up file may leave a background child holding the output.
  run.CloseWait = std::chrono::milliseconds(500);
  auto [limited, cancel] = ctx.WithTimeout(limit);
  (void)base::RunProcess(limited, opts, {}, run);
  return out;
}

std::string ParseMarkerLine(std::string_view output, std::string_view marker) {
  std::string text;
  text.reserve(output.size());
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text += output[i];
  }
  std::string_view rest(text);
  size_t end = rest.size();
  for (;;) {
    size_t start = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = rest.substr(from, end - from);
    if (line.starts_with(marker)) return std::string(base::strings::TrimSpace(line.substr(marker.size())));
    if (start == std::string_view::npos) return {};
    end = start;
  }
}

std::string ProbeShellValue(const base::Context& ctx, const std::string& shell,
                            std::span<const std::vector<std::string>> arg_lists, std::string_view script,
                            std::string_view marker, std::chrono::milliseconds limit) {
  for (const auto& args : arg_lists) {
    if (ctx.Err()) return {};
    std::string value = ParseMarkerLine(RunShellProbe(ctx, shell, args, script, limit), marker);
    if (!value.empty()) return value;
  }
  return {};
}

}  // namespace penlark::proc
