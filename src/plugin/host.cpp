// The host of a session's tool servers: parallel start, the background listing of prompts and
// resources, run-time add and remove, failures, status; and the lazy tools.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/channel.h"
#include "base/format.h"
#include "base/log.h"
#include "plugin/internal.h"
#include "provider/schema_canonicalize.h"

namespace penlark::plugin {

using base::Errorf;
using base::Fail;

namespace {

// A child of ctx that also ends when other ends; the registration lives as long as the value.
struct Linked {
  base::Context Ctx;
  base::CancelFunc Cancel;
  base::DoneRegistration Reg;
};
// Returns a context that ends at the first of: ctx ending, other ending, or the timeout running
// out. A timeout of zero or less gives no deadline at all, which is what add passes as
// Duration::zero(). The cancel function is captured by value in the OnDone callback, so other's
// end cancels the child without touching the Linked value.
std::unique_ptr<Linked> linked(const base::Context& ctx, const base::Context& other, base::Duration timeout) {
  auto l = std::make_unique<Linked>();
  if (timeout.count() > 0) {
    std::tie(l->Ctx, l->Cancel) = ctx.WithTimeout(timeout);
  } else {
    std::tie(l->Ctx, l->Cancel) = ctx.WithCancel();
  }
  l->Reg = other.OnDone([c = l->Cancel] { c(); });
  return l;
}

// Guards the process-wide side limits, which currentSideLimits reads and SetSideLimits swaps.
std::mutex side_limits_mu;
internal::SideLimits& sideLimits() {
  // A function-local static, so it is built on first use; both limits default to five seconds.
  static internal::SideLimits limits{std::chrono::seconds(5), std::chrono::seconds(5)};
  return limits;
}
// Returns a copy taken under the lock, so a caller never reads the limits while SetSideLimits
// writes them.
internal::SideLimits currentSideLimits() {
  std::lock_guard lk(side_limits_mu);
  return sideLimits();
}

// Builds the record saved after a server starts: the spec's fingerprint, its prompt and resource
// flags, and one entry per RemoteTool with its raw name, description, schema and read-only flag.
// Tools of any other type are skipped. An empty stored schema is written as "null", which
// LazyTool::Schema later turns into the default object schema.
CachedSchema cacheRecord(const Spec& spec, const Client& c, const Tools& tools) {
  CachedSchema rec;
  rec.SpecHash = SpecFingerprint(spec);
  rec.Prompts = c.HasPrompts();
  rec.Resources = c.HasResources();
  for (const auto& t : tools) {
    const auto* rt = dynamic_cast<const internal::RemoteTool*>(t.get());
    if (rt == nullptr) continue;
    rec.Tools.push_back({rt->RawName(), rt->Description(),
                         rt->StoredSchema().empty() ? "null" : rt->StoredSchema(), rt->ReadOnly()});
  }
  return rec;
}

}  // namespace

// The host's own context; Close cancels it, which ends every context made by linked with ctx_ as
// its other side.
Host::Host() { std::tie(ctx_, cancel_) = base::Context::Background().WithCancel(); }

Host::~Host() { Close(); }

// Each task gets its own thread, kept in tasks_ until Close joins it. Because closed_ is checked
// and the thread added under the same lock that Close uses to set closed_, no task starts after
// Close has taken the list; the caller learns this from the false return.
bool Host::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  if (closed_) return false;
  tasks_.emplace_back(std::move(fn));
  return true;
}

// Takes no lock of its own: add calls it with mu_ already held.
bool Host::has(std::string_view name) const {
  for (const auto& c : clients_) {
    if (c->Name() == name) return true;
  }
  return false;
}

// Starts one thread per spec, but a counting gate lets at most cap of them connect at once. For
// example, 4 specs with Concurrency 0 or 8 give cap 4, and Concurrency 1 gives cap 1, one server
// at a time. Each thread writes only its own slot of results, so the merge below keeps spec order
// whatever order the starts finish in.
base::Result<StartResult> Start(const base::Context& ctx, const std::vector<Spec>& specs,
                                const StartPolicy& policy) {
  auto host = std::make_shared<Host>();
  if (specs.empty()) return StartResult{host, {}};
  const size_t n = specs.size();
  const size_t cap = policy.Concurrency > 0 && static_cast<size_t>(policy.Concurrency) <= n
                         ? static_cast<size_t>(policy.Concurrency)
                         : n;

  struct Outcome {
    std::shared_ptr<Client> Conn;
    Tools Listed;
    std::optional<base::Error> Err;
  };
  std::vector<Outcome> results(n);
  std::mutex slot_mu;
  std::condition_variable slot_cv;
  size_t running = 0;
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tasks.emplace_back([&, i, spec = specs[i]] {
      {
        std::unique_lock lk(slot_mu);
        // Blocks until fewer than cap starts are running; the slot is given back at the end of the
        // thread.
        slot_cv.wait(lk, [&] { return running < cap; });
        ++running;
      }
      const auto t0 = std::chrono::steady_clock::now();
      // The handshake and tool listing end at PerPluginTimeout, when ctx ends, or when the host
      // closes. The connection is given ctx first and this limited context second, as add passes
      // its process and call contexts.
      auto start_ctx = linked(ctx, host->Ctx(), policy.PerPluginTimeout);
      auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      };
      auto record = [&](std::chrono::milliseconds d) {
        // The startup time is written on a host task, so Close joins it; the tests rely on the
        // stats file existing once Close returns.
        host->spawn([name = spec.Name, d] { (void)RecordStartup(name, d); });
      };
      Outcome& out = results[i];
      auto c = Client::Start(ctx, start_ctx->Ctx, spec);
      if (!c) {
        auto d = elapsed();
        // The duration is taken before the cancel, so the recorded time covers only the start and
        // the listing.
        start_ctx->Cancel();
        record(d);
        out.Err = Errorf("start plugin %q: %w", spec.Name, c.error());
      } else {
        auto tools = (*c)->ListTools(start_ctx->Ctx);
        auto d = elapsed();
        start_ctx->Cancel();
        record(d);
        if (!tools) {
          (*c)->Close();
          out.Err = Errorf("list tools from %q: %w", spec.Name, tools.error());
        } else {
          (*c)->tool_count_ = static_cast<int>(tools->size());
          auto rec = cacheRecord(spec, **c, *tools);
          // The schema cache is written on a host task too, so it is finished once Close returns.
          host->spawn([name = spec.Name, rec = std::move(rec)]() mutable {
            (void)SaveCachedSchema(name, std::move(rec));
          });
          out.Conn = *c;
          out.Listed = std::move(*tools);
        }
      }
      // Every path through the thread reaches this point, so each slot taken above is given back
      // and one waiting thread is woken.
      std::lock_guard lk(slot_mu);
      --running;
      slot_cv.notify_one();
    });
  }
  // All threads are joined before results is read, which also orders their writes before the
  // merge.
  for (auto& t : tasks) t.join();

  std::optional<base::Error> abort_err;
  Tools all;
  // With specs echo, quits, silent, echo2 and no abort, clients_ becomes echo, echo2 and the
  // failures quits, silent, both in spec order. With AbortOnError, only the first failure in spec
  // order is kept, while successful clients are still added so that Close below shuts them down.
  for (size_t i = 0; i < n; ++i) {
    auto& r = results[i];
    if (r.Err) {
      if (policy.AbortOnError) {
        if (!abort_err) abort_err = r.Err;
      } else {
        host->RecordFailure(specs[i], *r.Err);
      }
      continue;
    }
    host->clients_.push_back(r.Conn);
    all.insert(all.end(), r.Listed.begin(), r.Listed.end());
  }
  // Close closes every client added above and joins the cache and stats tasks before the error is
  // returned.
  if (abort_err) {
    host->Close();
    return Fail(*abort_err);
  }
  return StartResult{host, std::move(all)};
}

// The client list is copied under a shared lock, and the listing tasks are spawned outside it.
// Each capability gets its own task, so a slow prompt listing does not hold back the resources.
void Host::StartPhaseB(const base::Context& ctx, std::shared_ptr<event::Sink> sink) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lk(mu_);
    clients = clients_;
  }
  for (const auto& c : clients) {
    if (c->HasPrompts()) spawn([this, ctx, c, sink] { fetchPrompts(ctx, c, sink); });
    if (c->HasResources()) spawn([this, ctx, c, sink] { fetchResources(ctx, c, sink); });
  }
}

void Host::fetchPrompts(const base::Context& ctx, std::shared_ptr<Client> c,
                        std::shared_ptr<event::Sink> sink) {
  // The listing uses a second, short-lived connection made from the same spec. Its process and its
  // calls share one context, which ends at the listing limit or at the host's Close. A failure
  // here is only logged and leaves no entry in failures_.
  auto aux_ctx = linked(ctx, ctx_, currentSideLimits().Listing);
  auto aux = Client::Start(aux_ctx->Ctx, aux_ctx->Ctx, c->GetSpec());
  if (!aux) {
    base::log::Warn("plugin: start auxiliary prompt client failed",
                    {{"server", c->Name()}, {"err", aux.error().Message()}});
    return;
  }
  auto prompts = (*aux)->ListPrompts(aux_ctx->Ctx);
  (*aux)->Close();
  if (!prompts) {
    base::log::Warn("plugin: listPrompts failed",
                    {{"server", c->Name()}, {"err", prompts.error().Message()}});
    return;
  }
  // Each prompt is bound to the session's connection c, not to aux, which is already closed;
  // Prompt::Get then works for as long as c lives.
  for (auto& p : *prompts) p.Owner = c;
  const size_t count = prompts->size();
  {
    std::unique_lock lk(mu_);
    prompts_.insert(prompts_.end(), prompts->begin(), prompts->end());
  }
  // add passes no sink, so a server added at run time emits no ready event.
  if (sink) {
    event::Event e;
    e.Kind = event::Kind::McpReady;
    e.Text = base::Sprintf("%s: prompts ready (%d items)", c->Name(), count);
    sink->Emit(e);
  }
}

void Host::fetchResources(const base::Context& ctx, std::shared_ptr<Client> c,
                          std::shared_ptr<event::Sink> sink) {
  // Resources take the same path as prompts but keep no owner; ReadResource later finds the
  // session's client by the server name.
  auto aux_ctx = linked(ctx, ctx_, currentSideLimits().Listing);
  auto aux = Client::Start(aux_ctx->Ctx, aux_ctx->Ctx, c->GetSpec());
  if (!aux) {
    base::log::Warn("plugin: start auxiliary resource client failed",
                    {{"server", c->Name()}, {"err", aux.error().Message()}});
    return;
  }
  auto resources = (*aux)->ListResources(aux_ctx->Ctx);
  (*aux)->Close();
  if (!resources) {
    base::log::Warn("plugin: listResources failed",
                    {{"server", c->Name()}, {"err", resources.error().Message()}});
    return;
  }
  const size_t count = resources->size();
  {
    std::unique_lock lk(mu_);
    resources_.insert(resources_.end(), resources->begin(), resources->end());
  }
  if (sink) {
    event::Event e;
    e.Kind = event::Kind::McpReady;
    e.Text = base::Sprintf("%s: resources ready (%d items)", c->Name(), count);
    sink->Emit(e);
  }
}

// A plain Add uses the caller's context both for the server's process and for the handshake.
base::Result<Tools> Host::Add(const base::Context& ctx, const Spec& spec) { return add(ctx, ctx, spec); }

// The name is held in adding_ from here until the client is either published or dropped, and
// release runs on every failure path. Locks are taken in the order mu_ then tasks_mu_. Close never
// holds both at once, so the two cannot deadlock.
base::Result<Tools> Host::add(const base::Context& process_ctx, const base::Context& call_ctx,
                              const Spec& spec) {
  {
    // The name is taken before the connection is made, so two Adds of one name give one client.
    std::unique_lock lk(mu_);
    if (has(spec.Name) || adding_.contains(spec.Name)) {
      return Fail(Errorf("server %q is already connected", spec.Name));
    }
    adding_.insert(spec.Name);
  }
  auto release = [&] {
    std::unique_lock lk(mu_);
    adding_.erase(spec.Name);
  };
  // The handshake and listing end with call_ctx or with the host's Close, with no deadline of
  // their own; a lazy start gets its limit through call_ctx.
  auto call = linked(call_ctx, ctx_, base::Duration::zero());
  auto c = Client::Start(process_ctx, call->Ctx, spec);
  if (!c) {
    release();
    return Fail(c.error());
  }
  auto tools = (*c)->ListTools(call->Ctx);
  if (!tools) {
    (*c)->Close();
    release();
    return Fail(Errorf("list tools: %w", tools.error()));
  }
  bool closed = false;
  {
    std::unique_lock lk(mu_);
    // The name leaves adding_ in the same critical section that adds the client, so at no moment
    // is the name absent from both and open to a second Add.
    adding_.erase(spec.Name);
    (*c)->tool_count_ = static_cast<int>(tools->size());
    {
      // Reading closed_ under mu_ means Close either already copied clients_ without this client,
      // and add then closes it itself, or it has not yet set closed_, in which case it will find
      // the client in clients_ and close it.
      std::lock_guard tl(tasks_mu_);
      closed = closed_;
    }
    if (!closed) {
      clients_.push_back(*c);
      // A successful connection clears any earlier failure recorded under the same name.
      std::erase_if(failures_, [&](const Failure& f) { return f.Name == spec.Name; });
    }
  }
  if (closed) {
    (*c)->Close();
    return Fail(Errorf("start plugin %q: %w", spec.Name, base::ErrCanceled));
  }
  // The listing of prompts and resources runs under the host's context, not the caller's: a lazy
  // start's handshake context ends as soon as this returns, which would cancel the listing.
  auto client = *c;
  if (client->HasPrompts()) spawn([this, client] { fetchPrompts(ctx_, client, nullptr); });
  if (client->HasResources()) spawn([this, client] { fetchResources(ctx_, client, nullptr); });
  return std::move(*tools);
}

// The client, its prompts, its resources and its failure entry all go in one critical section, and
// the connection is closed outside the lock. The returned tool prefix lets the caller drop the
// server's tools. An unknown name, including one already removed, gives nullopt.
std::optional<std::string> Host::Remove(std::string_view name) {
  std::shared_ptr<Client> removed;
  {
    std::unique_lock lk(mu_);
    auto it =
        std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->Name() == name; });
    if (it == clients_.end()) return std::nullopt;
    removed = *it;
    clients_.erase(it);
    std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == name; });
    std::erase_if(resources_, [&](const Resource& r) { return r.Server == name; });
    std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
  }
  removed->Close();
  return ToolPrefix(name);
}

void Host::Close() {
  // Cancelling first ends every linked context, so in-flight starts and listings return quickly
  // instead of being waited on in full.
  cancel_();
  {
    std::lock_guard lk(tasks_mu_);
    closed_ = true;
  }
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lk(mu_);
    clients = clients_;
  }
  // Clients are closed from a copy, outside mu_, so a slow shutdown does not block readers.
  for (const auto& c : clients) c->Close();
  // Tasks may still start a connection that the cancelled context ends at once; join them all.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // A thread cannot join itself; when Close runs on one of the task threads, that thread is
    // detached instead.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else if (t.joinable()) {
      t.detach();
    }
  }
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lk(mu_);
  return prompts_;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lk(mu_);
  return resources_;
}

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : clients_) out.push_back(c->Name());
  return out;
}

// Prompt and resource counts come from matching the entries' Server field against the client name;
// the tool count is the one stored at connect time.
std::vector<ServerStatus> Host::Servers() const {
  std::shared_lock lk(mu_);
  std::vector<ServerStatus> out;
  for (const auto& c : clients_) {
    ServerStatus s;
    s.Name = c->Name();
    s.Transport = c->TransportKind();
    s.Tools = c->tool_count_;
    s.Prompts = static_cast<int>(
        std::count_if(prompts_.begin(), prompts_.end(), [&](const auto& p) { return p.Server == s.Name; }));
    s.Resources = static_cast<int>(std::count_if(resources_.begin(), resources_.end(),
                                                 [&](const auto& r) { return r.Server == s.Name; }));
    s.ToolList = c->Tools();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Failure> Host::Failures() const {
  std::shared_lock lk(mu_);
  return failures_;
}

// Keeps one entry per server name: a later failure replaces an earlier one in place, keeping its
// position. The message is summarized first; the test below shows "earlier\nfailure" stored as
// "earlier failure".
void Host::RecordFailure(const Spec& spec, const base::Error& err) {
  Failure f{spec.Name, TransportName(spec), SummarizeFailureError(err.Message())};
  std::unique_lock lk(mu_);
  for (auto& existing : failures_) {
    if (existing.Name == f.Name) {
      existing = std::move(f);
      return;
    }
  }
  failures_.push_back(std::move(f));
}

void Host::ClearFailure(std::string_view name) {
  std::unique_lock lk(mu_);
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
}

// The client is found under a shared lock, and the read runs after the lock is released, so a slow
// read does not block Add, Remove or the status calls.
base::Result<std::string> Host::ReadResource(const base::Context& ctx, std::string_view server,
                                             std::string_view uri) {
  std::shared_ptr<Client> c;
  {
    std::shared_lock lk(mu_);
    for (const auto& cl : clients_) {
      if (cl->Name() == server) {
        c = cl;
        break;
      }
    }
  }
  if (!c) return Fail(Errorf("no MCP server named %q", server));
  return c->ReadResource(ctx, uri);
}

// ---- lazy start ----------------------------------------------------------------------------------------

namespace {

// Idle moves to Spawning on the first kick, and Spawning moves to Ready or Failed once run
// finishes; no state goes back to Idle.
enum class SpawnState { Idle = 0, Spawning = 1, Ready = 2, Failed = 3 };

class LazyTool;

// Shared by all lazy tools of one server. mu_ guards state_, real_, spawn_err_ and swapped_, and
// both trySwap and kickLocked expect it to be held.
class LazySpawn {
 public:
  // Runs once: after the start succeeds, it removes the placeholder prefix (set only when there
  // was no cache) and registers the real tools. The test below shows a real tool then taking a
  // lazy tool's name in the registry. If the registry is gone, swapped_ stays false.
  void trySwap() {
    if (swapped_ || state_ != SpawnState::Ready) return;
    auto reg = reg_.lock();
    if (!reg) return;  // the session is gone
    if (!remove_prefix_.empty()) reg->RemovePrefix(remove_prefix_);
    for (const auto& [name, t] : real_) reg->Add(t);
    swapped_ = true;
  }

  // Connects the server: the process lives as long as the lazy set's context, the handshake and listing get
  // five seconds, and the host's Close ends them.
  base::Result<Tools> connect(const std::shared_ptr<Host>& h) {
    auto call = ctx_.WithTimeout(currentSideLimits().LazyStart);
    // Cancels the call context whenever connect returns, success or failure, so its timer does not
    // outlive the start.
    struct CancelOnExit {
      base::CancelFunc Cancel;
      ~CancelOnExit() { Cancel(); }
    } guard{call.second};
    // The lazy set's context becomes the process context and the limited one the call context; add
    // further ties the call to the host's Close.
    return internal::HostAccess::AddWith(*h, ctx_, call.first, spec_);
  }

  // The start task: connects and records the outcome.
  void run() {
    // A host that is already gone turns into a "host closed" failure without connecting.
    auto h = host_.lock();
    base::Result<Tools> tools = h ? connect(h) : base::Result<Tools>(Fail(base::Error("host closed")));
    // mu_ is taken only after the connection returns, so calls made during the start see Spawning
    // and return at once.
    std::lock_guard lk(mu_);
    if (!tools) {
      state_ = SpawnState::Failed;
      spawn_err_ = tools.error();
      if (h) h->RecordFailure(spec_, tools.error());
    } else {
      // Keyed by each real tool's full name, which is the same name a cached LazyTool is given by
      // ToolName, so forward can look it up.
      for (const auto& t : *tools) real_[t->Name()] = t;
      state_ = SpawnState::Ready;
      trySwap();
    }
    // Closed only after the state is set, so a waiter woken by this close always sees Ready or
    // Failed.
    done_.Close();
  }

  // Starts run on a host task (under mu_, state idle).
  void kickLocked(const std::shared_ptr<LazySpawn>& self) {
    state_ = SpawnState::Spawning;
    auto h = host_.lock();
    if (!h) {
      state_ = SpawnState::Failed;
      spawn_err_ = base::Error("host closed");
      done_.Close();
      return;
    }
    // A closed host runs no task: the start then never comes.
    if (!internal::HostAccess::Spawn(*h, [self] { self->run(); })) {
      state_ = SpawnState::Failed;
      spawn_err_ = base::Error("host closed");
      done_.Close();
    }
  }

 private:
  friend class LazyTool;
  friend Tools penlark::plugin::LazyToolset(const std::optional<CachedSchema>&, const Spec&,
                                            std::shared_ptr<Host>, std::shared_ptr<tool::Registry>,
                                            const base::Context&, bool);
  Spec spec_;
  // Held weakly, so the lazy tools do not keep the host alive.
  std::weak_ptr<Host> host_;
  // Held weakly: the registry holds the lazy tools, which hold this.
  std::weak_ptr<tool::Registry> reg_;
  base::Context ctx_;
  std::mutex mu_;
  SpawnState state_ = SpawnState::Idle;
  std::map<std::string, std::shared_ptr<tool::Tool>> real_;
  std::optional<base::Error> spawn_err_;
  bool swapped_ = false;
  // Set only for the placeholder case, so the swap removes the "connect" tool.
  std::string remove_prefix_;
  // Closing it wakes every waiter at once; the channel never receives a value.
  base::Channel<int> done_{1};  // closed when the start's outcome is in
};

// Stands in for one tool of a server that has not started yet: it reports the cached name,
// description and schema, and forwards calls to the real tool once there is one.
class LazyTool : public tool::Tool {
 public:
  LazyTool(std::shared_ptr<LazySpawn> shared, std::string name, std::string desc, std::string schema,
           bool read_only, bool has_cache)
      : shared_(std::move(shared)),
        name_(std::move(name)),
        desc_(std::move(desc)),
        schema_(std::move(schema)),
        read_only_(read_only),
        has_cache_(has_cache) {}

  std::string Description() const override { return desc_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override {
    // A cached tool whose server gave no schema is stored as null: it offers the default too.
    if (schema_.empty() || schema_ == "null") return R"({"type":"object"})";
    return provider::CanonicalizeSchema(schema_);
  }

  // The swap is retried on every call until it has happened. An idle server is started here. A
  // placeholder returns at once, while a cached tool waits for the start outside the lock and then
  // runs the real tool.
  tool::ExecResult Execute(const base::Context& ctx, std::string_view args) override {
    auto& s = *shared_;
    const std::string& server = s.spec_.Name;
    std::unique_lock lk(s.mu_);
    if (s.state_ == SpawnState::Ready && !s.swapped_) s.trySwap();
    switch (s.state_) {
      case SpawnState::Idle:
        s.kickLocked(shared_);
        if (!has_cache_) {
          return {
              "",
              Errorf(
                  "MCP server %q is initializing on first use — call again on the next turn for its real tools",
                  server)};
        }
        lk.unlock();
        // The caller waits for the start, or returns when its own call is cancelled; the start
        // goes on for the next call.
        if (auto w = s.done_.Receive(ctx); !w && !w.error().Is(base::ErrClosed)) return {"", w.error()};
        lk.lock();
        if (s.state_ == SpawnState::Failed) {
          return {"", Errorf("MCP server %q failed to start: %w", server, *s.spawn_err_)};
        }
        return forward(ctx, args, lk, true);
      // Another call already started the server; this one returns at once rather than waiting.
      case SpawnState::Spawning:
        return {"", Errorf("MCP server %q is still initializing — call this tool again on the next turn",
                           server)};
      case SpawnState::Ready:
        return forward(ctx, args, lk, false);
      case SpawnState::Failed:
        return {"", Errorf("MCP server %q failed to start: %w", server, *s.spawn_err_)};
    }
    // Reached only if state_ holds a value outside the four cases above.
    return {"", Errorf("lazy plugin %q in unexpected state", server)};
  }

 private:
  // Looks the real tool up by this lazy tool's full name; for example, a cached "gone" on server
  // echo looks for "mcp__echo__gone" and reports a stale cache. With hold false, the lock is
  // released before the real tool runs.
  tool::ExecResult forward(const base::Context& ctx, std::string_view args, std::unique_lock<std::mutex>& lk,
                           bool hold) {
    auto& s = *shared_;
    auto it = s.real_.find(name_);
    if (it == s.real_.end()) {
      return {"", Errorf("MCP server %q did not expose tool %q (the cached schema may be stale)",
                         s.spec_.Name, name_)};
    }
    auto t = it->second;
    if (!hold) lk.unlock();
    return t->Execute(ctx, args);
  }

  std::shared_ptr<LazySpawn> shared_;
  std::string name_, desc_, schema_;
  bool read_only_, has_cache_;
};

}  // namespace

// Every returned tool shares one LazySpawn. With a cache there is one lazy tool per cached entry,
// read-only if the cache says so or if the spec lists its raw name. Without a cache there is a
// single placeholder: for server "echo" it is "mcp__echo__connect". With eager set, the start
// begins now instead of on the first call.
Tools LazyToolset(const std::optional<CachedSchema>& cached, const Spec& spec, std::shared_ptr<Host> host,
                  std::shared_ptr<tool::Registry> reg, const base::Context& ctx, bool eager) {
  auto shared = std::make_shared<LazySpawn>();
  shared->spec_ = spec;
  shared->host_ = host;
  shared->reg_ = reg;
  shared->ctx_ = ctx;
  Tools out;
  if (cached) {
    for (const auto& t : cached->Tools) {
      const bool ro = t.ReadOnly || spec.ReadOnlyToolNames.contains(t.Name);
      out.push_back(
          std::make_shared<LazyTool>(shared, ToolName(spec.Name, t.Name), t.Description, t.Schema, ro, true));
    }
  } else {
    shared->remove_prefix_ = ToolPrefix(spec.Name);
    out.push_back(std::make_shared<LazyTool>(
        shared, shared->remove_prefix_ + "connect",
        base::Sprintf(
            "Connect MCP server %q. Call this once to drive the handshake; the server's real tools become "
            "available on the next turn.",
            spec.Name),
        "", false, false));
  }
  if (eager) {
    std::lock_guard lk(shared->mu_);
    if (shared->state_ == SpawnState::Idle) shared->kickLocked(shared);
  }
  return out;
}

// Returns the previous limits, so a caller can put them back.
internal::SideLimits internal::SetSideLimits(SideLimits limits) {
  std::lock_guard lk(side_limits_mu);
  return std::exchange(sideLimits(), limits);
}

}  // namespace penlark::plugin
