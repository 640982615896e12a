#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace penlark::base {
namespace detail {

// The cancellation part of a context. Contexts that only add a value share their parent's node;
// Background and WithoutCancel contexts have none.
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex Mu;
  std::condition_variable Cv;
  std::atomic<bool> Done{false};
  std::optional<Error> Err;
  std::optional<SteadyTime> Deadline;
  uint64_t NextId = 1;
  std::map<uint64_t, std::function<void()>> Callbacks;
  // The callbacks a cancellation has taken and not yet run: an unregistration meanwhile drops its
  // callback from here, so that it never runs after its owner has gone.
  std::map<uint64_t, std::function<void()>> Taken;
  // The callback being run by the cancelling thread, so an unregistration on another thread can
  // wait for it to finish.
  uint64_t RunningId = 0;
  std::thread::id RunningThread;
  DoneRegistration ParentReg;  // our registration on the parent's node
  uint64_t TimerId = 0;        // our entry in the timer task, 0 when none; guarded by mu

  ~CancelNode();
  void Cancel(const Error& e);
  uint64_t Add(std::function<void()> cb);  // 0 when already done (cb not stored)
  void Remove(uint64_t id);
};

struct ContextState {
  std::shared_ptr<ContextState> Parent;
  const void* Key = nullptr;
  std::shared_ptr<void> Value;
  std::shared_ptr<CancelNode> Cancel;
};

namespace {

// One task serves every deadline in the process. Lock order: a node's mu before the service's
// mu_ (WithDeadline adds the entry under the node's lock); the task never holds mu_ while it
// cancels a node.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: contexts may still be cancelled during static destruction.
    static TimerService* s = new TimerService();
    return *s;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<CancelNode> node) {
    std::lock_guard lk(mu_);
    if (!thread_started_) {
      // Detached on purpose: the service lives for the whole process and owns no resource that
      // needs an orderly shutdown.
      std::thread([this] { loop(); }).detach();
      thread_started_ = true;
    }
    const uint64_t id = ++next_id_;
    auto it = by_time_.emplace(when, Entry{id, std::move(node)});
    by_id_[id] = it;
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    by_time_.erase(it->second);
    by_id_.erase(it);
  }

 private:
  struct Entry {
    uint64_t Id;
    std::weak_ptr<CancelNode> Node;
  };

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (by_time_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = by_time_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // Copy the time: Remove() may free the entry while we wait.
        const SteadyTime when = first->first;
        cv_.wait_until(lk, when);
        continue;
      }
      Entry e = std::move(first->second);
      by_id_.erase(e.Id);
      by_time_.erase(first);
      lk.unlock();
      if (auto n = e.Node.lock()) n->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool thread_started_ = false;
  uint64_t next_id_ = 0;
  std::multimap<SteadyTime, Entry> by_time_;
  std::map<uint64_t, std::multimap<SteadyTime, Entry>::iterator> by_id_;
};

}  // namespace

CancelNode::~CancelNode() {
  if (TimerId != 0) TimerService::Get().Remove(TimerId);
}

void CancelNode::Cancel(const Error& e) {
  uint64_t timer = 0;
  {
    std::lock_guard lk(Mu);
    if (Done.load(std::memory_order_relaxed)) return;
    Err = e;
    Done.store(true, std::memory_order_release);
    Taken.swap(Callbacks);
    timer = TimerId;
    TimerId = 0;
    RunningThread = std::this_thread::get_id();
    Cv.notify_all();
  }
  if (timer != 0) TimerService::Get().Remove(timer);
  // Keep ourselves alive while the callbacks run: one of them may drop the last handle.
  auto self = shared_from_this();
  for (;;) {
    std::function<void()> cb;
    {
      std::lock_guard lk(Mu);
      if (Taken.empty()) break;
      auto first = Taken.begin();
      RunningId = first->first;
      cb = std::move(first->second);
      Taken.erase(first);
    }
    cb();
    {
      std::lock_guard lk(Mu);
      RunningId = 0;
      Cv.notify_all();
    }
  }
  // Being done, we no longer need to hear from the parent.
  DoneRegistration from_parent;
  {
    std::lock_guard lk(Mu);
    from_parent = std::move(ParentReg);
  }
  from_parent.Release();
}

uint64_t CancelNode::Add(std::function<void()> cb) {
  std::lock_guard lk(Mu);
  if (Done.load(std::memory_order_relaxed)) return 0;
  const uint64_t id = NextId++;
  Callbacks.emplace(id, std::move(cb));
  return id;
}

void CancelNode::Remove(uint64_t id) {
  std::unique_lock lk(Mu);
  if (Callbacks.erase(id) > 0) return;
  // Taken by a cancellation that has not come to it yet: it will not run.
  if (Taken.erase(id) > 0) return;
  // Being run by a cancellation: wait until it has run, unless we are that callback.
  if (RunningThread == std::this_thread::get_id()) return;
  Cv.wait(lk, [&] { return RunningId != id; });
}

}  // namespace detail

using detail::CancelNode;
using detail::ContextState;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Release(); }

void DoneRegistration::Release() {
  if (state_ && id_ != 0 && state_->Cancel) state_->Cancel->Remove(id_);
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock(); s && s->Cancel) s->Cancel->Cancel(ErrCanceled);
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> kRoot = std::make_shared<ContextState>();
  return Context(kRoot);
}

std::pair<Context, CancelFunc> Context::WithDeadline(SteadyTime deadline) const {
  auto node = std::make_shared<CancelNode>();
  auto st = std::make_shared<ContextState>();
  st->Parent = state_;
  st->Cancel = node;
  std::optional<SteadyTime> parent_deadline = Deadline();
  node->Deadline = parent_deadline && *parent_deadline < deadline ? *parent_deadline : deadline;
  if (deadline != SteadyTime::max()) {
    // A parent deadline that comes first reaches us through the parent's cancellation.
    if (!parent_deadline || deadline < *parent_deadline) {
      if (deadline <= std::chrono::steady_clock::now()) {
        node->Cancel(ErrDeadlineExceeded);
      } else {
        // The timer task may fire and run Cancel, which reads timer_id under the node's lock,
        // before Add has returned: publish the id under that lock, so Cancel sees it (and
        // removes the entry) or runs after it is set, never while it is being written.
        std::lock_guard lk(node->Mu);
        node->TimerId = detail::TimerService::Get().Add(deadline, node);
      }
    }
  } else {
    node->Deadline = parent_deadline;
  }
  if (state_->Cancel && !node->Done) {
    std::weak_ptr<CancelNode> weak = node;
    std::shared_ptr<CancelNode> parent = state_->Cancel;
    uint64_t id = parent->Add([weak, parent = parent.get()] {
      if (auto n = weak.lock()) n->Cancel(*parent->Err);
    });
    if (id == 0) {
      node->Cancel(*state_->Cancel->Err);
    } else {
      std::lock_guard lk(node->Mu);
      node->ParentReg = DoneRegistration(st->Parent, id);
    }
  }
  return {Context(st), CancelFunc(st)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return WithDeadline(SteadyTime::max()); }

std::pair<Context, CancelFunc> Context::WithTimeout(Duration d) const {
  return WithDeadline(std::chrono::steady_clock::now() + d);
}

Context Context::WithoutCancel() const {
  auto st = std::make_shared<ContextState>();
  st->Parent = state_;
  return Context(st);
}

Context Context::withValue(const void* key, std::shared_ptr<void> value) const {
  auto st = std::make_shared<ContextState>();
  st->Parent = state_;
  st->Key = key;
  st->Value = std::move(value);
  st->Cancel = state_->Cancel;
  return Context(st);
}

const void* Context::lookup(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->Parent.get()) {
    if (s->Key == key) return s->Value.get();
  }
  return nullptr;
}

bool Context::Done() const { return state_->Cancel && state_->Cancel->Done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lk(state_->Cancel->Mu);
  return state_->Cancel->Err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_->Cancel) return std::nullopt;
  return state_->Cancel->Deadline;
}

DoneRegistration Context::OnDone(std::function<void()> cb) const {
  if (!state_->Cancel) return {};
  uint64_t id = state_->Cancel->Add(cb);
  if (id == 0) {
    cb();
    return {};
  }
  return DoneRegistration(state_, id);
}

void Context::Wait() const {
  if (!state_->Cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->Cancel->Mu);
  state_->Cancel->Cv.wait(lk, [&] { return state_->Cancel->Done.load(); });
}

bool Context::WaitUntil(SteadyTime t) const {
  if (!state_->Cancel) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(state_->Cancel->Mu);
  return state_->Cancel->Cv.wait_until(lk, t, [&] { return state_->Cancel->Done.load(); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

Status Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace penlark::base
