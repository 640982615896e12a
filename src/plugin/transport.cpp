// The two transports: a child process spoken to line by line, and HTTP POSTs answered with JSON
// or an event stream.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <unordered_set>

#include "base/channel.h"
#include "base/env.h"
#include "base/fdreader.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "netclient/netclient.h"
#include "plugin/internal.h"
#include "proc/proc.h"
#include "tool/builtin/shell_env.h"

namespace penlark::plugin {

using base::Errorf;
using base::Fail;
namespace json = base::json;

namespace internal {

namespace {
// Splits a colon-separated list and keeps empty parts: "a::b" gives "a", "" and "b", and an empty
// string gives one empty part. Callers skip the empty parts.
std::vector<std::string_view> splitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}
}  // namespace

// Appends, then keeps only the last limit_ bytes; a limit of 0 keeps everything. With a limit of
// 4, "abc" followed by "def" leaves "cdef".
void TailBuffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  buf_.append(data);
  if (limit_ > 0 && buf_.size() > limit_) buf_ = buf_.substr(buf_.size() - limit_);
}

// The text is trimmed, so a trailing newline from the child's stderr does not end an error
// message.
std::string TailBuffer::String() const {
  std::lock_guard lk(mu_);
  return std::string(base::strings::TrimSpace(buf_));
}

// Searches from the end, so the last of several duplicate keys wins: {"A=1","A=3"} gives "3".
// Entries without '=' are skipped.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(*it).substr(0, eq) == key) return it->substr(eq + 1);
  }
  return std::nullopt;
}

// Replaces the first entry with this key in place, drops any later duplicates, and appends
// key=value when none existed, so the result holds the key exactly once.
std::vector<std::string> SetEnvValue(const std::vector<std::string>& env, std::string_view key,
                                     std::string_view value) {
  std::vector<std::string> out;
  bool done = false;
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == key) {
      if (!done) out.push_back(std::string(key) + "=" + std::string(value));
      done = true;
      continue;
    }
    out.push_back(e);
  }
  if (!done) out.push_back(std::string(key) + "=" + std::string(value));
  return out;
}

// Each extra pair replaces the base value; the map iterates in key order, so the result does not
// depend on how extra was filled.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out = base;
  for (const auto& [k, v] : extra) out = SetEnvValue(out, k, v);
  return out;
}

// Concatenates first and then second, dropping empty parts and repeats while keeping first-seen
// order: "/a::/b" and "/b:/c:" give "/a:/b:/c".
std::string MergePathLists(std::string_view first, std::string_view second) {
  std::string out;
  std::unordered_set<std::string> seen;
  for (std::string_view list : {first, second}) {
    if (list.empty()) continue;
    for (const auto& part : splitList(list)) {
      if (part.empty() || !seen.insert(std::string(part)).second) continue;
      if (!out.empty()) out += ':';
      out += part;
    }
  }
  return out;
}

namespace {
// Any execute bit counts, whether owner, group or other, and stat follows symlinks; a directory is
// refused even though it has execute bits.
bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

// Only absolute PATH entries are searched, so ".", "bin" and empty entries are skipped and a
// relative PATH finds nothing. An unset or empty PATH gives no match.
std::optional<std::string> LookPathInEnv(std::string_view cmd, const std::vector<std::string>& env) {
  auto path = EnvValue(env, "PATH");
  if (!path || path->empty()) return std::nullopt;
  for (const auto& dir : splitList(*path)) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = std::string(dir) + "/" + std::string(cmd);
    if (isExecutableFile(full)) return full;
  }
  return std::nullopt;
}

namespace {
// The script prints a newline before the marker, so the marker starts its own line even when shell
// startup output lacked a trailing newline.
constexpr std::string_view kPathMarker = "__penlark_PATH__=";
constexpr std::string_view kPathScript = "printf '\\n__penlark_PATH__=%s\\n' \"$PATH\"";

std::mutex probe_mu;
// Allocated once and never deleted, so it stays valid during static destruction; probe_mu guards
// reads and swaps.
ShellPATHFunc& probeFunc() {
  static auto* fn = new ShellPATHFunc(DefaultStdioShellPATH);
  return *fn;
}
}  // namespace

// The test with two marker lines shows that the last marker line wins.
std::string ParseShellPATH(std::string_view output) { return proc::ParseMarkerLine(output, kPathMarker); }

// An empty login shell means no probe. Three invocation forms are passed, from
// login-and-interactive down to a plain -c, with a two-second limit.
std::string DefaultStdioShellPATH(const base::Context& ctx) {
  const std::string shell = tool::builtin::LoginShell();
  if (shell.empty()) return {};
  static const std::vector<std::vector<std::string>> kForms = {{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
  return proc::ProbeShellValue(ctx, shell, kForms, kPathScript, kPathMarker, std::chrono::seconds(2));
}

// Returns the previous function so a caller can put it back after swapping in its own.
ShellPATHFunc SetStdioShellPATHFunc(ShellPATHFunc fn) {
  std::lock_guard lk(probe_mu);
  return std::exchange(probeFunc(), std::move(fn));
}

// A command containing a slash or backslash is used as given. Otherwise the merged environment's
// PATH is searched, and then the login shell's PATH is put in front of it and searched again. Only
// that last step changes the returned environment, so the child runs with the PATH that found it.
// For example, login "bin:/usr/bin" with PATH "/usr/bin:/bin" gives "bin:/usr/bin:/bin".
base::Result<Resolved> ResolveStdioExecutable(const base::Context& ctx, const Spec& spec,
                                              const std::vector<std::string>& env) {
  if (spec.Command.find_first_of("/\\") != std::string::npos) return Resolved{spec.Command, env};
  if (auto p = LookPathInEnv(spec.Command, env)) return Resolved{*p, env};
  std::string searched = EnvValue(env, "PATH").value_or("");
  ShellPATHFunc probe;
  {
    std::lock_guard lk(probe_mu);
    probe = probeFunc();
  }
  std::string login(base::strings::TrimSpace(probe ? probe(ctx) : std::string()));
  if (!login.empty()) {
    std::string merged = MergePathLists(login, searched);
    // When the login PATH adds no new entry, the search is not repeated.
    if (merged != searched) {
      auto changed = SetEnvValue(env, "PATH", merged);
      searched = merged;
      if (auto p = LookPathInEnv(spec.Command, changed)) return Resolved{*p, changed};
    }
  }
  // The message quotes the last PATH searched, which is the merged one when the login shell added
  // entries.
  return Fail(Errorf(
      "stdio plugin %q: command %q not found on PATH; GUI launches and non-interactive sessions may not inherit "
      "your shell PATH. Use an absolute command path or set PATH in the MCP server env. PATH=%q",
      spec.Name, spec.Command, searched));
}

// An id of 0 marks a notification and writes no id member, which is why both transports number
// their calls from 1.
std::string EncodeRequest(int64_t id, std::string_view method, const std::optional<json::Value>& params) {
  json::Value v = json::Value::object();
  v["jsonrpc"] = "2.0";
  if (id != 0) v["id"] = id;
  v["method"] = std::string(method);
  if (params) v["params"] = *params;
  return json::Marshal(v);
}

namespace {

// The reply in one message's members (as ValidObject finds them); only the id and the error are
// parsed, the result is kept as the text it is.
std::optional<RPCResponse> responseOf(const std::vector<json::RawField>& members, bool need_id) {
  RPCResponse r;
  auto id = json::FieldValue(members, "id");
  // An id that is present and not null must be an integer; a string id such as "1" rejects the
  // whole message instead of matching call 1.
  if (id && *id != "null") {
    auto v = json::Parse(*id);
    if (!v || (!v->is_number_integer() && !v->is_number_unsigned())) return std::nullopt;
    r.ID = v->get<int64_t>();
  } else if (need_id && !id) {
    r.ID = 0;
  }
  // The result stays raw JSON text, so callers get it without a second parse.
  if (auto raw = json::FieldValue(members, "result")) r.Result = std::string(*raw);
  auto raw_err = json::FieldValue(members, "error");
  // A non-null error must be an object whose code, if present, is an integer and whose message, if
  // present, is a string; otherwise the message is rejected. A missing code reads as 0.
  if (raw_err && *raw_err != "null") {
    auto err = json::Parse(*raw_err);
    if (!err || !err->is_object()) return std::nullopt;
    int64_t code = 0;
    std::string message;
    if (auto c = err->find("code"); c != err->end()) {
      if (!c->is_number_integer()) return std::nullopt;
      code = c->get<int64_t>();
    }
    if (auto m = err->find("message"); m != err->end()) {
      if (!m->is_string()) return std::nullopt;
      message = m->get<std::string>();
    }
    r.Err = base::Error(base::Sprintf("rpc error %d: %s", code, message));
  }
  return r;
}

}  // namespace

// ValidObject both checks the text and splits out its top-level members for responseOf.
std::optional<RPCResponse> DecodeResponse(std::string_view text, bool need_id) {
  std::vector<json::RawField> members;
  if (!json::ValidObject(text, members)) return std::nullopt;
  return responseOf(members, need_id);
}

// Uppercases the first letter and each letter after a hyphen, and lowercases the rest: "x-API-key"
// gives "X-Api-Key". The HTTP transport uses it so a configured header replaces a default one
// whatever its case.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A line whose method is a non-empty string is a request or notification from the server and is
// skipped; any other valid object is read as a reply and must carry an id.
std::optional<RPCResponse> ReplyOfLine(std::string_view line) {
  std::string_view text = base::strings::TrimSpace(line);
  std::vector<json::RawField> members;
  if (text.empty() || !json::ValidObject(text, members)) return std::nullopt;
  if (auto m = json::FieldValue(members, "method")) {
    auto v = json::Parse(*m);
    if (v && v->is_string() && !v->get<std::string>().empty()) return std::nullopt;
  }
  return responseOf(members, true);
}

// Reads an event stream until the event that holds the reply to id. Lines starting "data:" gather
// into one event, joined by newlines, and a blank line ends the event. Other fields such as
// event:, id: and comments are ignored, as are events that do not decode or that carry another id.
base::Result<std::string> ReadSSEReply(const std::function<base::Result<size_t>(char*, size_t)>& read, int64_t id,
                                       std::string_view server) {
  size_t total = 0;
  netclient::LineReader lines(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        // Once kMaxBody bytes have been read, reads report 0 bytes, which ends the stream instead
        // of letting it grow without bound.
        if (total >= kMaxBody) return size_t{0};
        auto got = read(buf, std::min(n, kMaxBody - total));
        if (got) total += *got;
        return got;
      },
      kMaxBody);
  std::string data;
  bool has_data = false;
  // Handles one finished event: a result when it is our reply.
  auto handle = [&]() -> std::optional<base::Result<std::string>> {
    // A blank line with no data before it dispatches nothing.
    if (!has_data) return std::nullopt;
    std::string text = std::move(data);
    data.clear();
    has_data = false;
    auto r = DecodeResponse(text);
    if (!r || r->ID != id) return std::nullopt;
    if (r->Err) return base::Result<std::string>(Fail(Errorf("plugin %q: %w", server, *r->Err)));
    return base::Result<std::string>(std::move(r->Result));
  };
  for (;;) {
    auto line = lines.Next();
    if (!line) return Fail(Errorf("plugin %q: read SSE: %w", server, line.error()));
    // An empty optional marks the end of the stream.
    if (!*line) break;
    std::string_view l = **line;
    if (l.empty()) {
      if (auto r = handle()) return std::move(*r);
      continue;
    }
    if (l.starts_with("data:")) {
      l.remove_prefix(5);
      // One space after the colon is removed, as the event-stream format defines, so "data: x" and
      // "data:x" carry the same text.
      if (l.starts_with(' ')) l.remove_prefix(1);
      if (has_data) data += '\n';
      data.append(l);
      has_data = true;
    }
  }
  // The last event may end without a blank line, so any pending data is still tried.
  if (auto r = handle()) return std::move(*r);
  return Fail(Errorf("plugin %q: SSE stream ended without a response to id %d", server, id));
}

}  // namespace internal

namespace {

using internal::RPCResponse;

// ---- stdio ----------------------------------------------------------------------------------------

// What the transport's tasks share with it; they hold it, so a task left running past the
// transport (a child stuck in the kernel) still reads valid memory.
struct StdioState {
  std::string Name;
  base::Process Proc;
  std::mutex ProcMu;  // guards process's kill and reap
  // Set by the exit watcher once the child is reaped; kill and the destructor read it under
  // ProcMu.
  bool Reaped = false;
  std::condition_variable ExitCv;
  // Set when the stderr reader stops; waitExit needs it so an error's stderr tail is complete.
  bool StderrDone = false;

  internal::TailBuffer Tail{internal::kStderrTail};
  // Optional; it gets each raw chunk after the chunk goes into Tail.
  std::function<void(std::string_view)> StderrSink;

  std::mutex Mu;  // Pending, ReadErr
  // Each pending call's single-slot channel, keyed by request id; the read loop removes an entry
  // when it delivers to it.
  std::map<int64_t, std::shared_ptr<base::Channel<RPCResponse>>> Pending;
  // The first read failure; once set, every later call fails with it at once.
  std::optional<base::Error> ReadErr;

  base::Context IoCtx;  // ends the reads on close
  base::CancelFunc IoCancel;

  // Skips the kill once the child is reaped, since its pid may then belong to another process.
  void kill() {
    std::lock_guard lk(ProcMu);
    if (!Reaped) proc::KillTree(&Proc);
  }
  // Waits for the exit and for the standard error to drain, at most d; true when both happened.
  bool waitExit(base::Duration d) {
    std::unique_lock lk(ProcMu);
    return ExitCv.wait_for(lk, d, [&] { return Reaped && StderrDone; });
  }

  // Records only the first error, then closes every pending channel outside the lock; a waiting
  // Call sees ErrClosed and reads ReadErr for the cause.
  void failAll(const base::Error& err) {
    std::vector<std::shared_ptr<base::Channel<RPCResponse>>> queues;
    {
      std::lock_guard lk(Mu);
      if (!ReadErr) ReadErr = err;
      for (auto& [id, q] : Pending) queues.push_back(q);
      Pending.clear();
    }
    for (auto& q : queues) q->Close();
  }
};

// How long an error path waits for a server's exit before it adds the standard error: the
// server normally exits at once once its output ended, but one that closed its output and
// keeps running must not hold every call.
constexpr auto kStderrExitWait = std::chrono::seconds(2);

class StdioTransport : public Transport {
 public:
  // threads holds the read loop, the stderr loop and the exit watcher, in that order; the
  // destructor relies on the watcher being last.
  StdioTransport(std::shared_ptr<StdioState> st, std::vector<std::thread> threads, base::DoneRegistration life)
      : st_(std::move(st)), threads_(std::move(threads)), life_(std::move(life)) {}

  // Close kills the child and waits for it; releasing life stops the caller's context from killing
  // again; cancelling IoCtx ends the read loop and wakes the stderr loop, so their joins return.
  ~StdioTransport() override {
    Close();
    life_.Release();
    st_->IoCancel();
    bool exited = false;
    {
      std::lock_guard lk(st_->ProcMu);
      exited = st_->Reaped;
    }
    for (size_t i = 0; i < threads_.size(); ++i) {
      // The exit watcher (last) waits on the kernel; it is left to itself only when the child
      // could not be Reaped in Close's five seconds.
      if (i + 1 == threads_.size() && !exited) {
        threads_[i].detach();
      } else if (threads_[i].joinable()) {
        threads_[i].join();
      }
    }
  }

  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<json::Value>& params) override {
    // Calls run one at a time. Notify takes only write_mu_, so it can interleave with a call that
    // is waiting for its reply.
    std::lock_guard call_lk(call_mu_);
    int64_t id = 0;
    // A capacity of 1 lets the read loop's TrySend deliver without waiting for the caller.
    auto q = std::make_shared<base::Channel<RPCResponse>>(1);
    {
      std::unique_lock lk(st_->Mu);
      // A stored read error fails the call at once, with the stderr tail added.
      if (st_->ReadErr) {
        auto err = *st_->ReadErr;
        lk.unlock();
        return Fail(withStderr(Errorf("plugin %q: read: %w", st_->Name, err)));
      }
      id = ++next_id_;
      st_->Pending[id] = q;
    }
    // Removes the pending entry on every return, so a reply to a timed-out or failed call finds no
    // entry and is dropped.
    struct Unregister {
      StdioState* State;
      int64_t ID;
      ~Unregister() {
        std::lock_guard lk(State->Mu);
        State->Pending.erase(ID);
      }
    } unregister{st_.get(), id};

    if (auto w = writeLine(internal::EncodeRequest(id, method, params)); !w) {
      return Fail(Errorf("plugin %q: write %s: %w", st_->Name, method, w.error()));
    }
    // When the context ends, its own error is returned unchanged. ErrClosed means failAll ran, and
    // the stored cause, or EOF if none was stored, is reported with the stderr tail.
    auto got = q->Receive(ctx);
    if (!got) {
      if (got.error().Is(base::ErrClosed)) {
        base::Error cause = base::ErrEOF;
        {
          std::lock_guard lk(st_->Mu);
          if (st_->ReadErr) cause = *st_->ReadErr;
        }
        return Fail(withStderr(Errorf("plugin %q: read: %w", st_->Name, cause)));
      }
      return Fail(got.error());
    }
    if (got->Err) return Fail(Errorf("plugin %q: %w", st_->Name, *got->Err));
    return std::move(got->Result);
  }

  // Uses id 0, so no id is written and no reply is awaited.
  base::Status Notify(const base::Context& /*ctx*/, std::string_view method,
                      const std::optional<json::Value>& params) override {
    return writeLine(internal::EncodeRequest(0, method, params));
  }

  void Close() override {
    std::call_once(close_once_, [&] {
      // Killed first: that also ends a write blocked on a full pipe, which holds write_mu_.
      st_->kill();
      {
        // Taking write_mu_ waits out a write in progress, which the kill above has ended, before
        // the descriptor is closed.
        std::lock_guard wlk(write_mu_);
        std::lock_guard lk(st_->ProcMu);
        st_->Proc.CloseStdin();
      }
      // Waits up to five seconds for the reap and the stderr drain; past that, the destructor
      // detaches the exit watcher.
      st_->waitExit(std::chrono::seconds(5));
    });
  }

 private:
  // Appends the newline that ends each message, one message per line.
  base::Status writeLine(std::string line) {
    line += '\n';
    std::lock_guard lk(write_mu_);
    int fd = -1;
    {
      std::lock_guard plk(st_->ProcMu);
      // The descriptor is read under ProcMu because Close closes it; holding write_mu_ keeps it
      // open for the rest of this write.
      fd = st_->Proc.StdinFd();
    }
    if (fd < 0) return Fail(withStderr(base::Error("write |1: file already closed")));
    size_t off = 0;
    // Loops over partial writes and retries on EINTR. After the child exits, the write fails with
    // an errno instead of a signal, because SIGPIPE is ignored at start.
    while (off < line.size()) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(withStderr(base::ErrnoError("write |1", errno)));
      }
      off += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  base::Error withStderr(const base::Error& err) {
    // Waits up to kStderrExitWait so a dying child's last stderr reaches the tail; an empty tail
    // leaves the error unchanged.
    st_->waitExit(kStderrExitWait);
    std::string text = st_->Tail.String();
    if (text.empty()) return err;
    return Errorf("%w: stderr: %s", err, text);
  }

  std::shared_ptr<StdioState> st_;
  std::vector<std::thread> threads_;
  base::DoneRegistration life_;
  std::mutex call_mu_;
  std::mutex write_mu_;
  // Incremented under both call_mu_ and Mu, so ids start at 1 and rise by one per call.
  int64_t next_id_ = 0;
  std::once_flag close_once_;
};

// Reads one message per line, up to kMaxBody bytes. Any read failure, end of file included, fails
// every pending call and becomes the stored error; the overlong-line message is replaced by a
// fixed text. Lines that are not replies, and replies to ids no longer pending, are dropped.
void readLoop(std::shared_ptr<StdioState> st, int fd) {
  base::FdReader reader(fd, st->IoCtx);
  for (;;) {
    auto line = reader.ReadLine(internal::kMaxBody);
    if (!line) {
      base::Error err = line.error();
      if (err.Message().starts_with("line exceeds")) err = base::Error("line exceeds 16 MiB");
      st->failAll(err);
      return;
    }
    auto resp = internal::ReplyOfLine(*line);
    if (!resp) continue;
    std::shared_ptr<base::Channel<RPCResponse>> q;
    {
      std::lock_guard lk(st->Mu);
      auto it = st->Pending.find(resp->ID);
      if (it != st->Pending.end()) {
        q = it->second;
        st->Pending.erase(it);
      }
    }
    if (q) q->TrySend(std::move(*resp));
  }
}

void stderrLoop(std::shared_ptr<StdioState> st, int fd) {
  int wake[2];
  // The self-pipe lets the end of IoCtx wake poll, and its write end is nonblocking so the
  // callback never stalls. If the pipe cannot be made, the second pollfd is -1, which poll
  // ignores, and the loop ends only at end of file or on an error.
  bool have_wake = ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0;
  base::DoneRegistration reg;
  if (have_wake) reg = st->IoCtx.OnDone([w = wake[1]] { (void)!::write(w, "x", 1); });
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {have_wake ? wake[0] : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake ends the loop even if stderr still has data.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    st->Tail.Write(chunk);
    if (st->StderrSink) st->StderrSink(chunk);
  }
  // Released before the pipe is closed, so the callback cannot write to a closed descriptor.
  reg.Release();
  if (have_wake) {
    ::close(wake[0]);
    ::close(wake[1]);
  }
  // Set under ProcMu, the mutex waitExit waits with, so the wakeup is not missed.
  std::lock_guard lk(st->ProcMu);
  st->StderrDone = true;
  st->ExitCv.notify_all();
}

void exitWatch(std::shared_ptr<StdioState> st, pid_t pid) {
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the pid still belongs to the child while kill
  // may signal it; only EINTR causes a retry.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The reap happens under ProcMu, so kill either runs before it or sees Reaped.
  std::lock_guard lk(st->ProcMu);
  (void)st->Proc.Wait();
  st->Reaped = true;
  st->ExitCv.notify_all();
}

// ---- HTTP -------------------------------------------------------------------------------------------

class HTTPTransport : public Transport {
 public:
  // Copies the name, URL and headers; no connection is made until the first request.
  explicit HTTPTransport(const Spec& spec) : name_(spec.Name), url_(spec.URL), headers_(spec.Headers) {}

  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<json::Value>& params) override {
    // mu_ serializes calls and notifications, keeping ids in order and the session id consistent.
    std::lock_guard lk(mu_);
    const int64_t id = ++next_id_;
    PL_ASSIGN_OR_RETURN(auto resp, send(ctx, id, method, params));
    // Outside 2xx, up to 4096 bytes of the body, trimmed, go into the error.
    if (resp->Status < 200 || resp->Status > 299) {
      auto body = resp->ReadAll(4096);
      std::string text(base::strings::TrimSpace(body ? *body : std::string()));
      return Fail(Errorf("plugin %q: %s: http %d: %s", name_, method, resp->Status, text));
    }
    std::string ctype = resp->Header.Get("Content-Type");
    // A prefix match, so parameters such as "; charset=utf-8" are accepted; any other or missing
    // content type is read as JSON.
    if (ctype.starts_with("text/event-stream")) return readSSE(*resp, id);
    auto body = resp->ReadAll(internal::kMaxBody);
    if (!body) return Fail(Errorf("plugin %q: read response: %w", name_, body.error()));
    // The reply's id is not compared with the request's, so a JSON reply with id 99 is accepted.
    auto decoded = internal::DecodeResponse(base::strings::TrimSpace(*body), false);
    if (!decoded) {
      auto perr = json::Parse(base::strings::TrimSpace(*body));
      // If the body is valid JSON but not a reply, the cause says so; otherwise the parse error is
      // the cause, which is what an empty 202 body gives.
      base::Error cause = perr ? base::Error("not a JSON-RPC reply") : perr.error();
      return Fail(Errorf("plugin %q: decode response: %w", name_, cause));
    }
    if (decoded->Err) return Fail(Errorf("plugin %q: %w", name_, *decoded->Err));
    return std::move(decoded->Result);
  }

  base::Status Notify(const base::Context& ctx, std::string_view method,
                      const std::optional<json::Value>& params) override {
    std::lock_guard lk(mu_);
    PL_ASSIGN_OR_RETURN(auto resp, send(ctx, 0, method, params));
    (void)resp->ReadAll(internal::kMaxBody);
    // The body was drained first and is ignored; a non-2xx status fails without its text. The
    // session id was already taken in send.
    if (resp->Status < 200 || resp->Status > 299) {
      return Fail(Errorf("plugin %q: %s: http %d", name_, method, resp->Status));
    }
    return base::Ok();
  }

  // Nothing is held between requests, so there is nothing to release.
  void Close() override {}

 private:
  base::Result<std::unique_ptr<netclient::Response>> send(const base::Context& ctx, int64_t id, std::string_view method,
                                                          const std::optional<json::Value>& params) {
    netclient::Request req;
    req.Method = "POST";
    req.URL = url_;
    req.Body = internal::EncodeRequest(id, method, params);
    // Defaults go first; configured headers are canonicalized and replace a default with the same
    // key, so a configured "accept" overrides Accept.
    std::vector<std::pair<std::string, std::string>> hs = {{"Content-Type", "application/json"},
                                                           {"Accept", "application/json, text/event-stream"}};
    auto set = [&](std::string k, std::string v) {
      k = internal::CanonicalHeaderKey(k);
      for (auto& h : hs) {
        if (h.first == k) {
          h.second = std::move(v);
          return;
        }
      }
      hs.emplace_back(std::move(k), std::move(v));
    };
    for (const auto& [k, v] : headers_) set(k, v);
    // Sent once a response has supplied it.
    if (!session_.empty()) set("Mcp-Session-Id", session_);
    for (auto& [k, v] : hs) req.Header.Add(k, v);
    auto resp = netclient::DefaultClient()->Do(ctx, req);
    if (!resp) return Fail(Errorf("plugin %q: %s: %w", name_, method, resp.error()));
    std::string sid = (*resp)->Header.Get("Mcp-Session-Id");
    // Any non-empty session id in a response replaces the stored one, on notifications too.
    if (!sid.empty()) session_ = sid;
    return std::move(*resp);
  }

  base::Result<std::string> readSSE(netclient::Response& resp, int64_t id) {
    return internal::ReadSSEReply([&](char* buf, size_t n) { return resp.Read(buf, n); }, id, name_);
  }

  std::string name_;
  std::string url_;
  std::map<std::string, std::string> headers_;
  std::mutex mu_;
  int64_t next_id_ = 0;
  std::string session_;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> NewStdioTransport(const base::Context& ctx, const Spec& spec) {
  // A blank or whitespace-only command is refused before any lookup.
  if (base::strings::TrimSpace(spec.Command).empty()) {
    return Fail(Errorf("stdio plugin %q: command is required", spec.Name));
  }
  // The spec's env entries override the inherited environment, PATH included, before resolution.
  auto env = internal::MergeEnv(base::env::Environ(), spec.Env);
  PL_ASSIGN_OR_RETURN(auto resolved, internal::ResolveStdioExecutable(ctx, spec, env));
  // Resolution may have run a shell probe, so a context that ended meanwhile stops the start here.
  if (auto err = ctx.Err()) return Fail(*err);

  // A server that exits while a request is being written must fail that write, not end penlark.
  base::IgnoreSigpipe();
  base::ProcessOptions opts;
  opts.Argv.push_back(resolved.Path);
  opts.Argv.insert(opts.Argv.end(), spec.Args.begin(), spec.Args.end());
  opts.Dir = spec.Dir;
  opts.Env = std::move(resolved.Env);
  opts.NewSession = true;
  opts.PipeStdin = true;
  opts.PipeStdout = true;
  opts.PipeStderr = true;
  PL_ASSIGN_OR_RETURN(auto process, base::Process::Start(opts));

  auto st = std::make_shared<StdioState>();
  st->Name = spec.Name;
  st->Proc = std::move(process);
  st->StderrSink = spec.Stderr;
  // IoCtx derives from Background, not ctx, so the reader threads end only at teardown.
  std::tie(st->IoCtx, st->IoCancel) = base::Context::Background().WithCancel();
  const pid_t pid = st->Proc.Pid();
  std::vector<std::thread> threads;
  // Order matters: the destructor treats the last thread as the exit watcher.
  threads.emplace_back(readLoop, st, st->Proc.StdoutFd());
  threads.emplace_back(stderrLoop, st, st->Proc.StderrFd());
  threads.emplace_back(exitWatch, st, pid);
  // The lifetime context's end kills the server; the read loop then fails every call.
  base::DoneRegistration life = ctx.OnDone([w = std::weak_ptr<StdioState>(st)] {
    if (auto s = w.lock()) s->kill();
  });
  return std::unique_ptr<Transport>(new StdioTransport(std::move(st), std::move(threads), std::move(life)));
}

base::Result<std::unique_ptr<Transport>> NewHTTPTransport(const Spec& spec) {
  // Only the URL's presence is checked; a bad address fails at the first request.
  if (spec.URL.empty()) return Fail(Errorf("http plugin %q: url is required", spec.Name));
  return std::unique_ptr<Transport>(new HTTPTransport(spec));
}

}  // namespace penlark::plugin
