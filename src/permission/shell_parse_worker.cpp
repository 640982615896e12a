#include "permission/shell_parse_worker.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/process.h"

namespace penlark::permission::internal {
namespace {

// Set in a worker's environment: the program serves parses on its standard input and output
// before anything else of it runs.
constexpr const char* kWorkerVariable = "PENLARK_SHELL_PARSE_WORKER";
// What a worker is called in a process list, as its command name and its first argument (a name
// of at most 15 bytes is kept whole as the command name).
constexpr const char* kWorkerName = "penlark-parse";
// Idle workers kept for the next lines; more callers at once start more, which end after use.
constexpr size_t kMaxIdle = 4;
// Most bytes of one request or reply; a line is far shorter (ParseLimits::MaxBytes).
constexpr uint64_t kMaxFrame = 64ULL << 20;
// How often a wait for a worker looks at the caller's context.
constexpr int kPollSliceMillis = 20;
// What a worker writes first; a program that is slow to start (a loaded machine, a sanitized
// build) may take this long before its time to read a line starts.
constexpr char kReady = 'R';
constexpr auto kStartLimit = std::chrono::seconds(20);

std::atomic<uint64_t> abandoned{0};

// ---- the wire form: little-endian 64-bit numbers, strings as length and bytes ----

class Writer {
 public:
  void Flag(bool b) { out_.push_back(b ? '\1' : '\0'); }
  void Number(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void Text(std::string_view s) {
    Number(s.size());
    out_.append(s);
  }
  void Texts(const std::vector<std::string>& v) {
    Number(v.size());
    for (const auto& s : v) Text(s);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Ok() const { return ok_; }
  bool Done() const { return ok_ && in_.empty(); }
  bool Flag() {
    if (in_.empty()) return fail();
    const char c = in_.front();
    in_.remove_prefix(1);
    return c != '\0';
  }
  uint64_t Number() {
    if (in_.size() < 8) return fail();
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return v;
  }
  // A count of items of at least one byte each: never more than the bytes left.
  size_t Count() {
    const uint64_t n = Number();
    if (n > in_.size()) return fail();
    return n;
  }
  std::string Text() {
    const size_t n = Count();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(std::min(n, in_.size()));
    return s;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> v(Count());
    for (auto& s : v) s = Text();
    return v;
  }

 private:
  bool fail() {
    ok_ = false;
    in_ = {};
    return false;
  }
  std::string_view in_;
  bool ok_ = true;
};

void encodeCommand(Writer& w, const Command& c) {
  w.Number(c.Words.size());
  for (const auto& x : c.Words) {
    w.Text(x.Raw);
    w.Text(x.Text);
    w.Text(x.Pattern);
    w.Flag(x.Literal);
    w.Flag(x.Static);
    w.Flag(x.Glob);
    w.Flag(x.PlainVars);
    w.Texts(x.Braces);
    w.Text(x.Shape);
    w.Flag(x.Vanishes);
  }
  w.Number(c.Assignments);
  w.Flag(c.Opaque);
  w.Flag(c.OpenTail);
  w.Flag(c.Wrapper);
  w.Texts(c.Inputs);
  w.Number(c.Nested.size());
  for (const auto& n : c.Nested) encodeCommand(w, n);
}

void decodeCommand(Reader& r, Command& c) {
  c.Words.resize(r.Count());
  for (auto& x : c.Words) {
    x.Raw = r.Text();
    x.Text = r.Text();
    x.Pattern = r.Text();
    x.Literal = r.Flag();
    x.Static = r.Flag();
    x.Glob = r.Flag();
    x.PlainVars = r.Flag();
    x.Braces = r.Texts();
    x.Shape = r.Text();
    x.Vanishes = r.Flag();
  }
  c.Assignments = r.Number();
  c.Opaque = r.Flag();
  c.OpenTail = r.Flag();
  c.Wrapper = r.Flag();
  c.Inputs = r.Texts();
  c.Nested.resize(r.Count());
  for (auto& n : c.Nested) decodeCommand(r, n);
}

std::string encodeRequest(std::string_view line, std::string_view home, const ParseLimits& limits) {
  Writer w;
  w.Text(line);
  w.Text(home);
  w.Number(limits.MaxBytes);
  w.Number(static_cast<uint64_t>(limits.MaxNesting));
  w.Number(limits.BudgetMicros);
  return w.Take();
}

// ---- descriptors ----

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string frame(std::string payload) {
  Writer w;
  w.Number(payload.size());
  return w.Take() + payload;
}

// The payload of one whole frame at the front of `buf`, once it is all there.
std::optional<std::string> takeFrame(std::string& buf, bool& bad) {
  if (buf.size() < 8) return std::nullopt;
  Reader r(std::string_view(buf).substr(0, 8));
  const uint64_t n = r.Number();
  if (n > kMaxFrame) {
    bad = true;
    return std::nullopt;
  }
  if (buf.size() - 8 < n) return std::nullopt;
  std::string payload = buf.substr(8, n);
  buf.erase(0, 8 + n);
  return payload;
}

// ---- the worker ----

// Serves parses until its input ends: each request frame gets the frame of its parsed line. A
// first byte tells that the worker has started.
int serve(LineParser parse, int in, int out) {
  if (!writeAll(out, std::string_view(&kReady, 1))) return 1;
  std::string buf;
  char chunk[65536];
  for (;;) {
    bool bad = false;
    auto request = takeFrame(buf, bad);
    if (bad) return 2;
    if (!request) {
      const ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    Reader r(*request);
    const std::string line = r.Text();
    const std::string home = r.Text();
    ParseLimits limits;
    limits.MaxBytes = r.Number();
    limits.MaxNesting = static_cast<int>(r.Number());
    limits.BudgetMicros = r.Number();
    if (!r.Done()) return 2;
    if (!writeAll(out, frame(EncodeLine(parse(line, home, limits))))) return 1;
  }
}

// ---- the program's side ----

enum class Wait { Done, Failed, Late, Canceled };

// Reads exactly out.size() bytes before the deadline, unless the context ends first.
Wait awaitBytes(const base::Context& ctx, int fd, std::chrono::steady_clock::time_point deadline,
                std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (ctx.Done()) return Wait::Canceled;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::Late;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kPollSliceMillis)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wait::Failed;
    if (r == 0) continue;
    const ssize_t k = ::read(fd, out.data() + got, out.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return Wait::Failed;
    got += static_cast<size_t>(k);
  }
  return Wait::Done;
}

// One reply frame's payload.
Wait awaitReply(const base::Context& ctx, int fd, std::chrono::steady_clock::time_point deadline,
                std::string& reply) {
  char head[8];
  if (Wait w = awaitBytes(ctx, fd, deadline, head); w != Wait::Done) return w;
  Reader r(std::string_view(head, sizeof head));
  const uint64_t n = r.Number();
  if (n > kMaxFrame) return Wait::Failed;
  reply.assign(n, '\0');
  return awaitBytes(ctx, fd, deadline, reply);
}

class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: a worker ends by itself when its input closes with the program.
    static Pool* const kPool = new Pool;
    return *kPool;
  }

  base::Result<base::Process> Take(const base::Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        base::Process p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    base::IgnoreSigpipe();  // a worker that died must not take the program with it
    base::ProcessOptions o;
    // The running program itself, even when its file has been replaced since it started.
    o.Program = "/proc/self/exe";
    o.Argv = {kWorkerName};
    o.Env = base::env::Environ();
    o.Env->push_back(std::string(kWorkerVariable) + "=1");
    o.NewSession = true;  // out of reach of the terminal's interrupt, killed with its group
    o.PipeStdin = true;
    o.PipeStdout = true;
    o.PipeStderr = false;
    o.StderrNull = true;
    PL_ASSIGN_OR_RETURN(base::Process p, base::Process::Start(o));
    char ready = 0;
    if (awaitBytes(ctx, p.StdoutFd(), std::chrono::steady_clock::now() + kStartLimit, {&ready, 1}) !=
            Wait::Done ||
        ready != kReady)
      return base::Fail("the shell parse worker did not start");
    return p;
  }

  void Give(base::Process p) {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<base::Process> idle_;
};

Line notUnderstood() {
  Line l;
  l.Ok = false;
  return l;
}

Line canceled() {
  Line l = notUnderstood();
  l.Canceled = true;
  return l;
}

}  // namespace

void ServeIfWorker(LineParser parse) {
  const char* v = std::getenv(kWorkerVariable);
  if (v == nullptr || std::string_view(v) != "1") return;
  // Started through /proc/self/exe, the worker would otherwise be listed as "exe".
  ::prctl(PR_SET_NAME, kWorkerName, 0, 0, 0);
  std::_Exit(serve(parse, STDIN_FILENO, STDOUT_FILENO));
}

std::string EncodeLine(const Line& line) {
  Writer w;
  for (bool b : {line.Ok, line.Control, line.Background, line.ProcessSubst, line.Substitution,
                 line.InlineInput, line.TooComplex, line.Canceled})
    w.Flag(b);
  w.Number(line.Redirects.size());
  for (const auto& r : line.Redirects) {
    w.Text(r.Op);
    w.Text(r.Target);
    w.Flag(r.Safe);
  }
  w.Number(line.Commands.size());
  for (const auto& c : line.Commands) encodeCommand(w, c);
  return w.Take();
}

bool DecodeLine(std::string_view bytes, Line& out) {
  Reader r(bytes);
  Line l;
  for (bool* b : {&l.Ok, &l.Control, &l.Background, &l.ProcessSubst, &l.Substitution, &l.InlineInput,
                  &l.TooComplex, &l.Canceled})
    *b = r.Flag();
  l.Redirects.resize(r.Count());
  for (auto& x : l.Redirects) {
    x.Op = r.Text();
    x.Target = r.Text();
    x.Safe = r.Flag();
  }
  l.Commands.resize(r.Count());
  for (auto& c : l.Commands) decodeCommand(r, c);
  if (!r.Done()) return false;
  out = std::move(l);
  return true;
}

Line ParseInWorker(const base::Context& ctx, std::string_view line, std::string_view home,
                   const ParseLimits& limits) {
  if (ctx.Done()) return canceled();
  const std::string request = frame(encodeRequest(line, home, limits));
  // An idle worker may have died since its last line (killed from outside): then one new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto worker = Pool::Get().Take(ctx);
    if (!worker) return ctx.Done() ? canceled() : notUnderstood();
    // The bound counts from a worker that is ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limits.HardMicros);
    if (!writeAll(worker->StdinFd(), request)) continue;
    std::string reply;
    switch (awaitReply(ctx, worker->StdoutFd(), deadline, reply)) {
      case Wait::Done: {
        Line out;
        if (!DecodeLine(reply, out)) return notUnderstood();
        Pool::Get().Give(std::move(*worker));
        return out;
      }
      case Wait::Failed:
        return notUnderstood();
      case Wait::Late: {
        abandoned.fetch_add(1, std::memory_order_relaxed);
        Line out = notUnderstood();
        out.TooComplex = true;
        return out;  // the worker is killed as it goes
      }
      case Wait::Canceled:
        return canceled();
    }
  }
  return notUnderstood();
}

uint64_t AbandonedParses() { return abandoned.load(std::memory_order_relaxed); }

}  // namespace penlark::permission::internal
