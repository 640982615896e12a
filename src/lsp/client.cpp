/*
 * Runs a language server as a child process and speaks LSP to it over the server's stdin and
 * stdout through a Conn. Start launches the server with a merged environment, kills it if the
 * caller's context ends, and performs the initialize handshake, recording any position encoding
 * the server announces. EnsureSynced keeps each document in step with the server: a didOpen once,
 * then whole-text didChange whenever the file's size or modification time changes. Diagnostics the
 * server publishes are stored per URI with the version they belong to, and WaitDiagnostics polls
 * that store. Close asks for an orderly shutdown while the destructor only kills, and end makes
 * either happen just once.
 */
#include "lsp/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "proc/proc.h"

namespace penlark::lsp {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
namespace json = base::json;
using namespace std::chrono_literals;

std::string_view SeverityName(int64_t severity) {
  // Severities 1 to 4 have names; any other value gives an empty view.
  static const std::map<int64_t, std::string_view> kNames = {{1, "error"}, {2, "warning"}, {3, "info"}, {4, "hint"}};
  auto it = kNames.find(severity);
  return it == kNames.end() ? std::string_view() : it->second;
}

std::string PathToURI(std::string_view path) {
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  std::string out = "file://";
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += base::Sprintf("%%%02X", b);
    }
  }
  return out;
}

std::string URIToPath(std::string_view uri) {
  std::string_view rest = uri;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(rest[0])) != 0;
    for (size_t i = 1; i < colon && scheme; ++i) {
      const char c = rest[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    }
    if (scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find_first_of("/?#");
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // An escape cut short or with non-hex digits makes the function return the whole URI unchanged
    // rather than a half-decoded path.
    if (i + 2 >= rest.size()) return std::string(uri);
    const int hi = base::strings::HexDigitValue(rest[i + 1]);
    const int lo = base::strings::HexDigitValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::string(uri);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<std::unique_ptr<Client>> Client::Start(const base::Context& ctx, ClientOptions opts) {
  base::IgnoreSigpipe();
  base::ProcessOptions po;
  po.Argv.push_back(opts.Executable);
  po.Argv.insert(po.Argv.end(), opts.Args.begin(), opts.Args.end());
  po.Dir = opts.Root;
  // A configured variable replaces the inherited one: with two entries of one name a program
  // would see the first.
  std::vector<std::string> env;
  for (auto& e : base::env::Environ()) {
    const size_t eq = e.find('=');
    // For example, when opts.Env sets PATH, the inherited PATH entry is skipped and the configured
    // one is appended below.
    if (eq != std::string::npos && opts.Env.contains(e.substr(0, eq))) continue;
    env.push_back(std::move(e));
  }
  for (const auto& [k, v] : opts.Env) env.push_back(k + "=" + v);
  po.Env = std::move(env);
  po.NewSession = true;
  po.PipeStdin = true;
  po.PipeStdout = true;
  po.PipeStderr = false;
  // Stderr goes to the null device rather than to a pipe that nothing would read.
  po.StderrNull = true;
  // A context that has already ended fails here, before any process is spawned.
  if (auto err = ctx.Err()) return Fail(*err);
  PL_ASSIGN_OR_RETURN(base::Process p, base::Process::Start(po));

  std::unique_ptr<Client> c(new Client());
  c->proc_ = std::make_shared<base::Process>(std::move(p));
  c->root_ = opts.Root;
  c->lang_id_ = opts.LanguageID;
  base::Process* raw = c->proc_.get();
  // If ctx ends while the client lives, the server's process tree is killed. end releases this
  // registration.
  c->bound_ = ctx.OnDone([raw] { proc::KillTree(raw); });
  Client* self = c.get();
  // The callbacks capture the raw Client pointer, so they rely on end stopping conn_ before the
  // Client goes away.
  c->conn_ = std::make_unique<Conn>(
      c->proc_->StdinFd(), c->proc_->StdoutFd(),
      [self](const std::string& method, std::string_view params) { self->handleNotify(method, params); },
      [self](const std::string& id, const std::string& method, std::string_view params) {
        self->handleRequest(id, method, params);
      });
  // The handshake runs under ctx but gets at most 30 s of its own.
  auto [hctx, cancel] = ctx.WithTimeout(30s);
  Status st = c->initialize(hctx);
  cancel();
  if (!st) {
    c->Close();
    // The end of ctx also kills the server, so the handshake may fail on the closed pipe first:
    // the context's end is still the cause.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(st.error());
  }
  return c;
}

Client::~Client() { end(false); }

pid_t Client::Pid() const { return proc_ ? proc_->Pid() : -1; }

Status Client::initialize(const base::Context& ctx) {
  json::Value params = json::Value::object();
  json::Value caps = json::Value::object();
  // Offers both utf-8 and utf-16 positions. pos_enc_ is replaced only when the server's reply
  // names a non-empty capabilities.positionEncoding, so an empty or unparsable result keeps the
  // previous value.
  caps["general"] = {{"positionEncodings", {"utf-8", "utf-16"}}};
  json::Value td = json::Value::object();
  td["hover"] = {{"contentFormat", {"plaintext", "markdown"}}};
  td["publishDiagnostics"] = {{"versionSupport", true}};
  caps["textDocument"] = std::move(td);
  params["capabilities"] = std::move(caps);
  params["processId"] = static_cast<int64_t>(::getpid());
  params["rootUri"] = PathToURI(root_);
  PL_ASSIGN_OR_RETURN(std::string result, conn_->Call(ctx, "initialize", params));
  if (auto v = json::Parse(result.empty() ? "null" : result); v && v->is_object()) {
    auto caps_it = v->find("capabilities");
    if (caps_it != v->end() && caps_it->is_object()) {
      auto enc = caps_it->find("positionEncoding");
      if (enc != caps_it->end() && enc->is_string() && !enc->get<std::string>().empty()) {
        pos_enc_ = enc->get<std::string>();
      }
    }
  }
  // The initialized notification goes out only after the initialize reply arrives, as the protocol
  // orders them.
  return conn_->Notify("initialized", json::Value::object());
}

namespace {

// The integer member key of o (0 when absent or null); false when it is present with another type.
bool intMember(const json::Value& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
  out = it->get<int64_t>();
  return true;
}

// Same rule for strings: absent or null leaves out unchanged, and any other non-string type fails.
bool stringMember(const json::Value& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A null position is accepted and leaves p as it was. A missing line or character keeps its prior
// value.
bool decodePosition(const json::Value& v, Position& p) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return intMember(v, "line", p.Line) && intMember(v, "character", p.Character);
}

bool decodeRange(const json::Value& v, Range& r) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  auto s = v.find("start");
  auto e = v.find("end");
  // A missing start or end keeps its default; only a present value of the wrong type fails.
  return (s == v.end() || decodePosition(*s, r.Start)) && (e == v.end() || decodePosition(*e, r.End));
}

bool decodeDiagnostic(const json::Value& v, Diagnostic& d) {
  // Range, severity, message and source are all optional, but any one with the wrong type rejects
  // the diagnostic.
  if (!v.is_object()) return false;
  auto r = v.find("range");
  return (r == v.end() || decodeRange(*r, d.Range)) && intMember(v, "severity", d.Severity) &&
         stringMember(v, "message", d.Message) && stringMember(v, "source", d.Source);
}

}  // namespace

// Only publishDiagnostics is handled. Any malformed part, even a single bad diagnostic, discards
// the whole notification and keeps the list stored before.
void Client::handleNotify(const std::string& method, std::string_view params) {
  if (method != "textDocument/publishDiagnostics") return;
  auto v = json::Parse(params);
  if (!v || !v->is_object()) return;
  std::string uri;
  if (!stringMember(*v, "uri", uri)) return;
  std::optional<int64_t> version;
  if (auto it = v->find("version"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) return;
    version = it->get<int64_t>();
  }
  std::vector<Diagnostic> list;
  if (auto it = v->find("diagnostics"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return;
    for (const auto& d : *it) {
      Diagnostic diag;
      if (!decodeDiagnostic(d, diag)) return;
      list.push_back(std::move(diag));
    }
  }
  std::lock_guard lk(mu_);
  diags_[uri] = std::move(list);
  // The server's version is used when it sends one; otherwise the current version of the open
  // document is used, so WaitDiagnostics can match it. With neither, the stored version is left as
  // it was.
  if (version) {
    diag_ver_[uri] = *version;
  } else if (auto doc = docs_.find(uri); doc != docs_.end() && doc->second->Open) {
    diag_ver_[uri] = doc->second->Version;
  }
}

void Client::handleRequest(const std::string& id, const std::string& method, std::string_view params) {
  json::Value result = nullptr;
  // workspace/configuration is answered with one null per requested item. Every other request gets
  // a null result, and reply failures are ignored.
  if (method == "workspace/configuration") {
    result = json::Value::array();
    if (auto v = json::Parse(params); v && v->is_object()) {
      if (auto items = v->find("items"); items != v->end() && items->is_array()) {
        for (size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
      }
    }
  }
  (void)conn_->Reply(id, result);
}

Status Client::EnsureSynced(const std::string& uri, const std::string& path) {
  std::shared_ptr<DocState> doc;
  {
    std::lock_guard lk(mu_);
    // The first use of a URI creates its state. The shared_ptr keeps that state usable after mu_
    // is released.
    auto& slot = docs_[uri];
    if (!slot) slot = std::make_shared<DocState>();
    doc = slot;
  }
  // One synchronisation of this document at a time, so two first uses send one didOpen; the
  // file is read outside mu_.
  std::lock_guard sync(doc->Sync);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(base::ErrnoError("stat " + path, errno));
  const int64_t size = st.st_size;
  // The modification time in nanoseconds: 10 s and 5 ns give 10000000005.
  const int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  bool open = false;
  int64_t version = 0;
  {
    std::lock_guard lk(mu_);
    // An open document with the same size and modification time is taken as unchanged, and nothing
    // is sent.
    if (doc->Open && doc->Size == size && doc->ModNanos == mod) return base::Ok();
    open = doc->Open;
    version = doc->Version;
  }
  // The read is capped at kMaxFrameBytes, so a larger file fails before anything is sent.
  PL_ASSIGN_OR_RETURN(std::string text, base::fs::ReadRegularFile(path, kMaxFrameBytes));
  Status sent;
  // An open document gets the next version with its full text as the single change; a first sync
  // sends didOpen with version 1.
  if (open) {
    ++version;
    json::Value params = json::Value::object();
    params["contentChanges"] = json::Value::array({json::Value{{"text", std::move(text)}}});
    params["textDocument"] = {{"uri", uri}, {"version", version}};
    sent = conn_->Notify("textDocument/didChange", params);
  } else {
    version = 1;
    json::Value params = json::Value::object();
    params["textDocument"] = {{"languageId", lang_id_}, {"text", std::move(text)}, {"uri", uri}, {"version", version}};
    sent = conn_->Notify("textDocument/didOpen", params);
  }
  // The recorded state is updated under mu_ after the send, and the send's status is what the
  // caller gets.
  std::lock_guard lk(mu_);
  doc->Open = true;
  doc->Version = version;
  doc->Size = size;
  doc->ModNanos = mod;
  return sent;
}

int64_t Client::DocVersion(const std::string& uri) {
  std::lock_guard lk(mu_);
  auto it = docs_.find(uri);
  // An unknown URI or a document not yet opened gives 0.
  return it == docs_.end() || !it->second->Open ? 0 : it->second->Version;
}

std::vector<Diagnostic> Client::WaitDiagnostics(const base::Context& ctx, const std::string& uri,
                                                int64_t min_version, base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      auto ver = diag_ver_.find(uri);
      auto list = diags_.find(uri);
      const int64_t have = ver == diag_ver_.end() ? 0 : ver->second;
      // Returns as soon as the stored version reaches min_version, the deadline passes or ctx
      // ends. It then gives whatever list is stored, which may be empty or belong to an older
      // version; between checks it sleeps 40 ms.
      if (have >= min_version || std::chrono::steady_clock::now() >= deadline || ctx.Done()) {
        return list == diags_.end() ? std::vector<Diagnostic>{} : list->second;
      }
    }
    ctx.WaitFor(40ms);
  }
}

Result<std::string> Client::CallRetry(const base::Context& ctx, std::string_view method, const json::Value& params) {
  constexpr int kAttempts = 6;
  for (int attempt = 1;; ++attempt) {
    auto r = conn_->Call(ctx, method, params);
    // Only content-modified errors are retried, up to 6 calls 400 ms apart. The sixth result is
    // returned as it is, and a context ending during the sleep returns its error.
    if (r || attempt == kAttempts || !IsContentModified(r.error())) return r;
    PL_RETURN_IF_ERROR(base::Sleep(ctx, 400ms));
  }
}

namespace {

json::Value positionParams(const std::string& uri, Position pos) {
  json::Value params = json::Value::object();
  // Line and character are sent exactly as given; no conversion between position encodings happens
  // here.
  params["position"] = {{"character", pos.Character}, {"line", pos.Line}};
  params["textDocument"] = {{"uri", uri}};
  return params;
}

}  // namespace

Result<std::string> Client::Query(const base::Context& ctx, std::string_view method, const std::string& uri,
                                  Position pos) {
  return CallRetry(ctx, method, positionParams(uri, pos));
}

Result<std::string> Client::References(const base::Context& ctx, const std::string& uri, Position pos) {
  json::Value params = json::Value::object();
  // includeDeclaration asks the server to list the declaration among the references.
  params["context"] = {{"includeDeclaration", true}};
  json::Value p = positionParams(uri, pos);
  params["position"] = p["position"];
  params["textDocument"] = p["textDocument"];
  return CallRetry(ctx, "textDocument/references", params);
}

void Client::Close() { end(true); }

void Client::end(bool ask_shutdown) {
  std::lock_guard lk(end_mu_);
  // ended_ under end_mu_ lets Close and the destructor both call end while only the first call
  // does the work.
  if (ended_) return;
  ended_ = true;
  if (ask_shutdown && conn_) {
    // A limit of its own: the caller's context may be over already. A server that stopped
    // reading its input would hold a write for good, so past the limit the server is killed,
    // which ends such a write.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(2s);
    base::Process* raw = proc_.get();
    base::DoneRegistration limit = ctx.OnDone([raw] { proc::KillTree(raw); });
    (void)conn_->Call(ctx, "shutdown", std::nullopt);
    (void)conn_->Notify("exit", std::nullopt);
    // Releasing the limit before cancel() keeps the cancellation from firing the kill when
    // shutdown finished in time.
    limit.Release();
    cancel();
  }
  // After this, the caller's context ending later no longer touches the process.
  bound_.Release();
  if (proc_ && proc_->Pid() > 0) {
    auto p = proc_;
    // The callback holds its own shared_ptr copy, so the Process object stays alive for its Wait
    // even after the Client is destroyed.
    proc::KillTracked(p.get(), [p] { (void)p->Wait(); });
  }
  // The connection stops last, after the server has been told to exit or has been killed.
  if (conn_) conn_->Stop();
}

}  // namespace penlark::lsp
