// Background jobs: work the model starts that outlives the tool call that started it (a shell
// command run in the background, a sub-agent task). The session's Manager runs each job on a
// task of its own, gives it an id ("bash-1", "task-2": one sequence for every kind), keeps the
// latest output it wrote, lets later calls read what is new, stop it or wait for it, reports
// starts and ends as notice events and remembers which jobs ended, so that the next prompt can
// tell the model.
//
// Locks: the manager's lock guards the job table and the list of ended jobs; each job's lock
// guards its output, read position, status and result. Where both are held the manager's lock is
// taken first; notices are emitted with neither held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"

namespace penlark::jobs {

enum class Status { Running, Done, Failed, Killed };

// "running", "done", "failed" or "killed".
std::string_view StatusText(Status s);

// The output kept per job: older bytes are dropped first, and the reader is told how many.
inline constexpr size_t kMaxOutputBytes = size_t{1} << 20;

class Job;

// What a job function writes its output through. Each write takes the job's lock; it may be
// called from any task while the job runs (and is harmless afterwards).
class Writer {
 public:
  void Write(std::string_view data);

 private:
  friend class Manager;
  explicit Writer(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  std::shared_ptr<Job> job_;
};

// What a job function returns: its result text and, when it failed, the error.
struct Outcome {
  std::string Result{};
  std::optional<base::Error> Err{};
};

// The work of a job. It runs under the job's own context, which Kill and Close cancel; it is
// expected to stop soon after.
using Func = std::function<Outcome(const base::Context& ctx, Writer& out)>;

// One job, shared between the manager, its task and the caller of Start.
class Job {
 public:
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string ID;
  const std::string Kind;
  const std::string Label;
  const int64_t StartedAt;  // milliseconds since the Unix epoch

  jobs::Status Status() const;

 private:
  friend class Manager;
  friend class Writer;
  struct State;
  Job(std::string id, std::string kind, std::string label, int64_t started_at);
  std::unique_ptr<State> st_;
};

// What Wait returns per job.
struct Result {
  std::string ID{};
  std::string Kind{};
  std::string Label{};
  jobs::Status Status = jobs::Status::Running;
  // The result text when not empty, else the whole kept output, which then begins with a line
  // saying how many earlier bytes were dropped, if any were.
  std::string Output{};
  int64_t Dropped = 0;  // bytes of output dropped since the job started
};

// What Running returns per job (also what a front end shows).
struct View {
  std::string ID{};
  std::string Kind{};
  std::string Label{};
  jobs::Status Status = jobs::Status::Running;
  int64_t StartedAt = 0;
};

// What Output returns.
struct NewOutput {
  // The output written since the previous read, beginning with a line saying how many bytes
  // were dropped unread, if any were; once the job has ended and everything was read, its result
  // text (once).
  std::string Text{};
  jobs::Status Status = jobs::Status::Running;
  bool Found = false;   // false for an unknown id (Text empty, Status meaningless)
  int64_t Dropped = 0;  // bytes dropped before this read could return them
};

class Manager {
 public:
  // A null sink becomes event::Nop. The jobs' contexts derive from a fresh root context, not
  // from any caller's, so ending a turn ends none of them.
  explicit Manager(std::shared_ptr<event::Sink> sink);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Closes the manager and waits for every job task to end.
  ~Manager();

  // Starts fn on a new task as a job of that kind and returns at once. A job started after
  // Close gets an already cancelled context and ends as killed.
  std::shared_ptr<Job> Start(std::string kind, std::string label, Func fn);
  // The output written since the previous read of that job.
  NewOutput Output(std::string_view id);
  // Stops a running job: true when it was running. Its status reads "killed" at once.
  bool Kill(std::string_view id);
  // Waits until the jobs (every running job when ids is empty; unknown ids skipped) have ended,
  // for at most `seconds` in all (0 or less: no limit), or until ctx ends; then returns each
  // one's result as it stands. Never moves the read position.
  std::vector<Result> Wait(const base::Context& ctx, const std::vector<std::string>& ids, int64_t seconds);
  // The running jobs, in start order.
  std::vector<View> Running() const;
  // The note about jobs that ended since the previous drain, for the next prompt; empty when
  // none did.
  std::string DrainCompletedNote();
  // Cancels every job; each still running ends as killed. The manager still answers queries.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<event::Sink> sink);

// A context carrying m for the tool calls run under it; a null m gives ctx unchanged.
base::Context WithManager(const base::Context& ctx, std::shared_ptr<Manager> m);
// The manager ctx carries, or null.
std::shared_ptr<Manager> FromContext(const base::Context& ctx);

}  // namespace penlark::jobs
