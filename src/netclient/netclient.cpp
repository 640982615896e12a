// The transport on libcurl. Each request runs on its own easy handle inside its own multi
// handle, driven by the task that waits for it (the headers in RoundTrip, the body in Read), so
// no extra thread is needed; a cancelled Context or Close wakes a blocked curl_multi_poll
// through curl_multi_wakeup. Connections, DNS answers and TLS sessions are pooled per transport
// through a share handle.
#include "netclient/netclient.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "netclient/addrguard.h"
#include "netclient/curl_api.h"
#include "netclient/proxy_internal.h"

namespace penlark::netclient {

namespace {

using Clock = std::chrono::steady_clock;

using base::strings::EqualFold;

// Strips leading spaces and tabs, and trailing CR, LF, spaces and tabs, from a header name or
// value as onHeader splits it.
std::string trimCRLF(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// "POST" -> "Post", as request errors name their method.
std::string methodTitle(std::string_view m) {
  // Keeps the first character as given and lowercases the rest; an empty method stays empty.
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// A request URL as error texts show it: with the password left out, as Summary shows a proxy.
// A URL that does not parse still loses what stands between the user name and the "@".
std::string shownURL(std::string_view url) {
  // A URL that names no host is shown as written: its parts would not write it back.
  if (auto u = ParseURL(url); u && !u->Host.empty()) return u->String(/*omit_password=*/true);
  std::string out(url);
  size_t start = out.find("://");
  // Without a scheme separator, the text is shown unchanged.
  if (start == std::string::npos) return out;
  start += 3;
  size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  size_t at = out.rfind('@', end);
  if (at == std::string::npos || at < start) return out;
  // The first colon after "://" and before the last "@" of the authority is removed up to that
  // "@", so "u:p@h" shows as "u@h".
  size_t colon = out.find(':', start);
  if (colon < at) out.erase(colon, at - colon);
  return out;
}

// RoundTrip and resolveReference check internal::Curl() before any call made through this.
const internal::CurlAPI& curl() { return internal::LoadedCurl(); }

// Truncates to whole milliseconds. Callers clamp to at least 1 where 0 would mean libcurl's
// default.
long millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void PinEnvironment() { internal::PinCurlEnvironment(); }

void GlobalInit() { (void)internal::Curl(); }

// True only for an error carrying a NetError payload marked Permanent; any other error is not
// permanent.
bool IsPermanent(const base::Error& err) {
  const NetError* n = err.As<NetError>();
  return n != nullptr && n->Permanent;
}

// Removes every field with the name, compared case-insensitively, and appends the new one at the
// end, so the field's position can change.
void Headers::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

// The first match wins. A missing header and an empty value both give an empty string; Has tells
// them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// One share handle per transport, with one mutex per libcurl lock kind indexed by curl_lock_data.
// libcurl calls lock and unlock around the shared DNS cache, TLS sessions and connection pool as
// transfers on different tasks use them.
struct Transport::Shared {
  CURLSH* Share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> Locks;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->Locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Shared*>(p)->Locks[d].unlock(); }

  std::once_flag Once;

  // The share handle is made by the first transfer, once libcurl is loaded.
  void init() {
    // call_once builds the share a single time even when first transfers race. RoundTrip calls it
    // only after libcurl has loaded.
    std::call_once(Once, [this] { makeShare(); });
  }

  void makeShare() {
    Share = curl().ShareInit();
    curl().ShareSetopt(Share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl().ShareSetopt(Share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // this is given to libcurl as user data, so Shared must stay at one address; it lives behind a
    // shared_ptr.
    curl().ShareSetopt(Share, CURLSHOPT_USERDATA, this);
    curl().ShareSetopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().ShareSetopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl().ShareSetopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() {
    // Runs when the last owner goes, which may be a Transfer's ShareOwner after the Transport
    // itself is gone.
    if (Share != nullptr) curl().ShareCleanup(Share);
  }
};

namespace detail {

// Holds one request: its libcurl handles, the callbacks' output (status, headers, buffered body),
// the deadlines and the abort flags. pump and the callbacks run on the task that reads. wake may
// come from Close or from the Context's done callback on another task.
struct Transfer {
  // Keeps the transport's share handle alive while this transfer uses it: a response may
  // outlive the client that made it.
  std::shared_ptr<void> ShareOwner;
  CURL* Easy = nullptr;
  CURLM* Multi = nullptr;
  curl_slist* HeaderList = nullptr;
  curl_slist* ConnectTo = nullptr;
  std::string Method, Url, Body;
  std::string ShownUrl;  // Url without its password, for error texts
  char Errbuf[CURL_ERROR_SIZE] = {};

  int Status = 0;
  penlark::netclient::Headers Headers;
  bool HeadersDone = false;
  bool Finished = false;
  CURLcode Result = CURLE_OK;
  // Buf holds body bytes received but not yet read, and Off is how far Read has consumed them.
  std::string Buf;
  size_t Off = 0;
  // Set only when a response-header time-out is configured.
  std::optional<Clock::time_point> HeaderDeadline;
  std::optional<Clock::time_point> OverallDeadline;  // the client's overall time-out
  Duration BodyIdle{0};                              // 0: a body read may wait for ever
  Clock::time_point LastByte;                        // a byte arrived, or a body read began

  base::Context Ctx;
  // wake sets Aborted for both Close and a done Context; Closed also marks a Close.
  std::atomic<bool> Aborted{false};
  std::atomic<bool> Closed{false};
  std::mutex WakeMu;  // guards multi against cleanup while another task wakes it
  base::DoneRegistration Reg;

  ~Transfer() {
    // The Context registration is released before the handles are freed, because its callback
    // calls wake on this object.
    Reg.Release();
    {
      // Cleanup runs under WakeMu and nulls Multi there, so a concurrent wake either reaches a
      // live handle or sees nullptr.
      std::lock_guard lk(WakeMu);
      if (Multi != nullptr && Easy != nullptr) curl().MultiRemoveHandle(Multi, Easy);
      if (Easy != nullptr) curl().EasyCleanup(Easy);
      if (Multi != nullptr) curl().MultiCleanup(Multi);
      Multi = nullptr;
      Easy = nullptr;
    }
    // The lists are freed only after the easy handle that refers to them.
    curl().SlistFreeAll(HeaderList);
    curl().SlistFreeAll(ConnectTo);
  }

  void wake() {
    // Aborted is set before waking, so pump sees it as soon as curl_multi_poll returns.
    Aborted.store(true);
    std::lock_guard lk(WakeMu);
    if (Multi != nullptr) curl().MultiWakeup(Multi);
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // A body byte also means the headers are complete.
    t->HeadersDone = true;
    t->LastByte = Clock::now();
    // When Read has consumed everything, the buffer is reset before appending, so it does not grow
    // across a long stream.
    if (t->Off > 0 && t->Off == t->Buf.size()) {
      t->Buf.clear();
      t->Off = 0;
    }
    // Every byte is taken; returning less than size * n would make libcurl abort the transfer.
    t->Buf.append(p, size * n);
    return size * n;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    // Each status line starts a new header set, so the headers of an interim reply are dropped.
    if (line.starts_with("HTTP/")) {
      t->Headers = penlark::netclient::Headers();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl().EasyGetinfo(t->Easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->HeadersDone = true;
    } else if (size_t c = line.find(':'); c != std::string_view::npos) {
      t->Headers.Add(trimCRLF(line.substr(0, c)), trimCRLF(line.substr(c + 1)));
    }
    return size * n;
  }

  base::Error curlError(CURLcode code) const {
    // Errbuf is preferred, since it holds libcurl's specific message; an empty buffer falls back
    // to the generic text for the code.
    std::string detail = Errbuf[0] != '\0' ? std::string(Errbuf) : std::string(curl().EasyStrerror(code));
    // A malformed URL, a scheme libcurl may not use, or a reply that is not HTTP (a status line
    // of another protocol) comes back the same on every try.
    const bool permanent =
        code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY;
    base::Error inner = base::Error::WithPayload(detail, NetError{static_cast<int>(code), permanent});
    return base::Errorf("%s %q: %w", methodTitle(Method), ShownUrl, inner);
  }

  // The error of an aborted transfer: the Context's error when it ended, else the Close.
  base::Error abortError(bool for_body) const {
    // A body read returns the Context error bare, while a header wait wraps it with the method and
    // URL, as the other errors of each phase do.
    if (auto e = Ctx.Err()) {
      if (for_body) return *e;
      return base::Errorf("%s %q: %w", methodTitle(Method), ShownUrl, *e);
    }
    // With no Context error, the abort came from Close.
    return base::Error("http: read on closed response body");
  }

  void drainInfo() {
    int left = 0;
    // Reads every queued message; only CURLMSG_DONE matters, and it records the final result.
    while (CURLMsg* m = curl().MultiInfoRead(Multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        Finished = true;
        Result = m->data.result;
      }
    }
  }

  // Drives the transfer until ready() holds, the transfer ends, or it is aborted.
  base::Status pump(bool for_body, const std::function<bool()>& ready) {
    // The idle timer restarts at each body read, so time the caller spends between reads does not
    // count as silence.
    const bool idle_limit = for_body && BodyIdle > Duration::zero();
    if (idle_limit) LastByte = Clock::now();
    while (true) {
      // Checked first on every turn, so an abort wins even when data is already buffered.
      if (Aborted.load()) return base::Fail(abortError(for_body));
      if (ready() || Finished) return base::Ok();
      int running = 0;
      CURLMcode mc = curl().MultiPerform(Multi, &running);
      if (mc != CURLM_OK) {
        return base::Fail(base::Errorf("%s %q: %s", methodTitle(Method), ShownUrl, curl().MultiStrerror(mc)));
      }
      drainInfo();
      // Progress made by MultiPerform is rechecked at the top of the loop, after the abort check,
      // without waiting.
      if (ready() || Finished) continue;
      // Waits at most a second per poll, shortened to the nearest deadline. The +1 stops a short
      // remainder from truncating to zero: with 0.4 ms left, the cast gives 0 and the wait becomes
      // 1 ms.
      long wait_ms = 1000;
      if (OverallDeadline) {
        auto now = Clock::now();
        if (now >= *OverallDeadline) {
          base::Error e = base::Error::Wrap("client time-out exceeded", base::ErrDeadlineExceeded);
          if (for_body) return base::Fail(e);
          return base::Fail(base::Errorf("%s %q: %w", methodTitle(Method), ShownUrl, e));
        }
        wait_ms = std::min<long>(
            wait_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(*OverallDeadline - now).count() + 1);
      }
      if (idle_limit) {
        auto now = Clock::now();
        auto deadline = LastByte + BodyIdle;
        // BodyIdle of silence since the last byte, or since this read began, ends the read with
        // ErrTimeout.
        if (now >= deadline) {
          return base::Fail(base::Error::Wrap(base::Sprintf("http: no response data for %v", BodyIdle),
                                              base::ErrTimeout));
        }
        wait_ms = std::min<long>(
            wait_ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
      }
      // The header deadline applies only until HeadersDone; after that, body reads are bounded by
      // the overall and idle limits.
      if (HeaderDeadline && !HeadersDone) {
        auto now = Clock::now();
        if (now >= *HeaderDeadline) {
          return base::Fail(
              base::Errorf("%s %q: %w", methodTitle(Method), ShownUrl,
                           base::Error::Wrap("http: timeout awaiting response headers", base::ErrTimeout)));
        }
        wait_ms = std::min<long>(
            wait_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(*HeaderDeadline - now).count() + 1);
      }
      // Passes no extra file descriptors. The poll returns on socket activity, at the time-out, or
      // on curl_multi_wakeup from wake.
      mc = curl().MultiPoll(Multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
      if (mc != CURLM_OK) {
        return base::Fail(base::Errorf("%s %q: %s", methodTitle(Method), ShownUrl, curl().MultiStrerror(mc)));
      }
    }
  }
};

}  // namespace detail

// ---- Response ----

Response::Response(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::~Response() = default;

// Hands out buffered bytes first and pumps only when none are left. Returns 0 at the end of the
// body, or the transfer's error when it ended with one.
base::Result<size_t> Response::Read(char* buf, size_t n) {
  auto& t = *t_;
  // After Close, every read fails, even with bytes still buffered.
  if (t.Closed.load()) return base::Fail(t.abortError(true));
  // A zero-length read returns at once without driving the transfer.
  if (n == 0) return size_t{0};
  PL_RETURN_IF_ERROR(t.pump(true, [&] { return t.Off < t.Buf.size(); }));
  if (t.Off < t.Buf.size()) {
    size_t k = std::min(n, t.Buf.size() - t.Off);
    std::memcpy(buf, t.Buf.data() + t.Off, k);
    t.Off += k;
    if (t.Off == t.Buf.size()) {
      t.Buf.clear();
      t.Off = 0;
    }
    return k;
  }
  // Reached only when the buffer is empty and the transfer has finished.
  if (t.Result != CURLE_OK) return base::Fail(t.curlError(t.Result));
  return size_t{0};
}

base::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    // Stops at limit without an error, leaving any longer body unread. With a limit of 20000, it
    // reads 16384 bytes and then 3616.
    PL_ASSIGN_OR_RETURN(size_t k, Read(chunk, std::min(sizeof chunk, limit - out.size())));
    if (k == 0) break;
    out.append(chunk, k);
  }
  return out;
}

// Sets Closed and wakes the poll, so a Read blocked on another task returns the closed-body error.
void Response::Close() {
  if (!t_) return;
  t_->Closed.store(true);
  t_->wake();
}

// ---- LineReader ----

base::Result<std::optional<std::string_view>> LineReader::Next() {
  // Returns views into buf_ that stay valid only until the next call, which may erase or grow the
  // buffer.
  size_t scan = start_;
  while (true) {
    // scan skips bytes already searched, so a long line is not rescanned after each read.
    size_t nl = buf_.find('\n', scan);
    if (nl != std::string::npos) {
      // A line longer than max_ fails even when its newline has arrived.
      if (nl - start_ > max_)
        return base::Fail(base::Sprintf("event-stream line longer than %d bytes", max_));
      std::string_view line(buf_.data() + start_, nl - start_);
      start_ = nl + 1;
      // CRLF and LF both end a line, and the CR is dropped.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    // Without a newline, a partial line is refused as soon as it exceeds max_, which keeps the
    // buffer bounded.
    if (buf_.size() - start_ > max_)
      return base::Fail(base::Sprintf("event-stream line longer than %d bytes", max_));
    // At end of input, a last line without a newline is returned first, then an empty optional.
    if (eof_) {
      if (start_ < buf_.size()) {
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = buf_.size();
        return std::optional<std::string_view>(line);
      }
      return std::optional<std::string_view>();
    }
    // Keep the unread tail and read more after it.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    scan = buf_.size();
    size_t old = buf_.size();
    // Reads up to 32 KiB straight into the buffer's spare room, then trims to what arrived; a read
    // of 0 marks end of input.
    buf_.resize(old + 32 * 1024);
    auto n = read_(buf_.data() + old, 32 * 1024);
    if (!n) {
      buf_.resize(old);
      return base::Fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

// ---- Transport ----

Transport::Transport() : shared_(std::make_shared<Shared>()) {}
Transport::~Transport() = default;

// No proxy function and an unparsable URL both give no proxy.
std::optional<std::string> Transport::ProxyFor(std::string_view url) const {
  if (!proxy_) return std::nullopt;
  auto u = ParseURL(url);
  if (!u) return std::nullopt;
  return proxy_(*u);
}

// Resolves through getaddrinfo and returns every IPv4 and IPv6 address as text. The Context is
// checked only before the blocking lookup, which it cannot interrupt.
base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host) {
  if (ctx.Err()) return base::Fail(*ctx.Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(base::Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Families other than IPv4 and IPv6 are skipped.
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, src, buf, sizeof buf)) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Fail(base::Errorf("lookup %s: no addresses", host));
  return out;
}

// Every resolved address must pass IsRefusedFetchAddress, not just the one used, so a name listing
// an internal address among public ones is refused. The first address is returned for connecting,
// with IPv6 in brackets as CONNECT_TO entries write it.
base::Result<std::string> Transport::guardedAddress(const base::Context& ctx, const URLParts& target) const {
  PL_ASSIGN_OR_RETURN(std::vector<std::string> addrs, guard_(ctx, target.Host));
  if (addrs.empty()) return base::Fail(base::Errorf("lookup %s: no addresses", target.Host));
  for (const auto& a : addrs) {
    if (IsRefusedFetchAddress(a)) {
      return base::Fail(base::Errorf("refusing to fetch internal address %s (resolves to %s)", target.Host, a));
    }
  }
  const std::string& first = addrs.front();
  return first.find(':') != std::string::npos ? "[" + first + "]" : first;
}

base::Result<std::unique_ptr<Response>> Transport::RoundTrip(const base::Context& ctx, const Request& req,
                                                             Duration overall) {
  // libcurl loads on first use; a load failure is reported with the method and URL like a request
  // error.
  if (auto loaded = internal::Curl(); !loaded) {
    return base::Fail(base::Errorf("%s %q: %w", methodTitle(req.Method.empty() ? "GET" : req.Method),
                                   shownURL(req.URL), loaded.error()));
  }
  shared_->init();
  auto t = std::make_unique<detail::Transfer>();
  t->ShareOwner = shared_;
  t->Method = req.Method.empty() ? "GET" : req.Method;
  t->Url = req.URL;
  t->ShownUrl = shownURL(req.URL);
  t->Body = req.Body;
  auto target = ParseURL(req.URL);
  // A URL without a host fails before any handle is made, as a malformed-URL NetError that
  // IsPermanent reports as permanent.
  if (!target || target->Host.empty()) {
    return base::Fail(
        base::Errorf("%s %q: %w", methodTitle(t->Method), t->ShownUrl,
                     base::Error::WithPayload("invalid URL", NetError{CURLE_URL_MALFORMAT, true})));
  }
  t->Ctx = ctx;
  // A zero or negative overall sets no overall deadline.
  if (overall > Duration::zero()) t->OverallDeadline = Clock::now() + overall;
  t->BodyIdle = body_idle_;

  t->Easy = curl().EasyInit();
  t->Multi = curl().MultiInit();
  // Any handle already made is freed by ~Transfer when t goes out of scope.
  if (t->Easy == nullptr || t->Multi == nullptr) return base::Fail("http: cannot create a transfer");
  // Each transfer has its own multi handle, driven by its own task: a pooled connection is
  // reused only once it is idle, never multiplexed with a transfer on another task.
  curl().MultiSetopt(t->Multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  CURL* e = t->Easy;
  curl().EasySetopt(e, CURLOPT_URL, t->Url.c_str());
  // NOSIGNAL stops libcurl from using signals for its timeouts, which matters because transfers
  // run on many tasks.
  curl().EasySetopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().EasySetopt(e, CURLOPT_ERRORBUFFER, t->Errbuf);
  // Only HTTP and HTTPS may be used by this handle.
  curl().EasySetopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().EasySetopt(e, CURLOPT_WRITEFUNCTION, &detail::Transfer::onWrite);
  curl().EasySetopt(e, CURLOPT_WRITEDATA, t.get());
  curl().EasySetopt(e, CURLOPT_HEADERFUNCTION, &detail::Transfer::onHeader);
  curl().EasySetopt(e, CURLOPT_HEADERDATA, t.get());
  curl().EasySetopt(e, CURLOPT_SHARE, shared_->Share);
  curl().EasySetopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is always set explicitly, so libcurl never falls back to the proxy variables of
  // the environment on its own: the configured mode decides.
  std::optional<std::string> proxy = proxy_ ? proxy_(*target) : std::nullopt;
  // An empty proxy string makes libcurl use none, and an empty NOPROXY list exempts no host.
  curl().EasySetopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl().EasySetopt(e, CURLOPT_NOPROXY, "");
  if (guard_) {
    auto pin = guardedAddress(ctx, *target);
    // Only the guard's message is kept, prefixed with the method and URL.
    if (!pin) return base::Fail(base::Errorf("%s %q: %s", methodTitle(t->Method), t->ShownUrl, pin.error().Message()));
    // Every connection of this transfer goes to the address that passed, whatever host libcurl
    // makes of the URL; it never resolves the name itself.
    t->ConnectTo = curl().SlistAppend(t->ConnectTo, ("::" + *pin + ":").c_str());
    curl().EasySetopt(e, CURLOPT_CONNECT_TO, t->ConnectTo);
  }
  // The connect and TLS budgets are summed into libcurl's single connect timeout, at least 1 ms,
  // because 0 would mean libcurl's default.
  Duration setup = connect_ + tls_;
  if (setup > Duration::zero()) curl().EasySetopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, millis(setup)));
  if (keep_alive_ > Duration::zero()) {
    // Whole seconds, at least one: a keep-alive of 2500 ms gives 2 s for both the idle time and
    // the probe interval.
    long secs = std::max(1L, millis(keep_alive_) / 1000);
    curl().EasySetopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl().EasySetopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl().EasySetopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (t->Method == "GET") {
    curl().EasySetopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t->Method == "HEAD") {
    curl().EasySetopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Any method other than GET and HEAD sends the body as a POST with the verb replaced; an empty
    // body is sent with length 0.
    if (t->Method != "POST") curl().EasySetopt(e, CURLOPT_CUSTOMREQUEST, t->Method.c_str());
    curl().EasySetopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so Body stays in the Transfer as long as the easy handle
    // does.
    curl().EasySetopt(e, CURLOPT_POSTFIELDS, t->Body.data());
    curl().EasySetopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->Body.size()));
  }
  for (const auto& [k, v] : req.Header.Fields()) {
    std::string line = k + ": " + v;
    if (v.empty()) line = k + ";";  // libcurl's way to send a header with an empty value
    t->HeaderList = curl().SlistAppend(t->HeaderList, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a large body.
  t->HeaderList = curl().SlistAppend(t->HeaderList, "Expect:");
  curl().EasySetopt(e, CURLOPT_HTTPHEADER, t->HeaderList);
  curl().MultiAddHandle(t->Multi, e);

  // The header deadline starts only now, after the address check and setup.
  if (header_ > Duration::zero()) t->HeaderDeadline = Clock::now() + header_;
  detail::Transfer* raw = t.get();
  // A done Context wakes the poll from whichever task ends it. raw stays valid because ~Transfer
  // releases the registration first.
  t->Reg = t->Ctx.OnDone([raw] { raw->wake(); });

  // Drives the transfer only until the headers are complete; Read pumps the body later on the same
  // handles.
  PL_RETURN_IF_ERROR(t->pump(false, [&] { return raw->HeadersDone; }));
  // The transfer can end before its headers, as on a failed connect, and then reports libcurl's
  // error. A transfer that finished cleanly without a header block counts as done.
  if (!t->HeadersDone) {
    if (t->Result != CURLE_OK) return base::Fail(t->curlError(t->Result));
    t->HeadersDone = true;
  }
  long code = 0;
  curl().EasyGetinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t->Status = static_cast<int>(code);
  // Status and Header are assigned onto the Response for callers. The Transfer moves inside it and
  // resumes when Read is called.
  auto resp = std::unique_ptr<Response>(new Response(std::move(t)));
  resp->Status = resp->t_->Status;
  resp->Header = resp->t_->Headers;
  return resp;
}

base::Result<std::shared_ptr<Transport>> NewTransport(Duration connect_timeout, Duration keep_alive,
                                                      Duration tls_handshake_timeout,
                                                      Duration response_header_timeout,
                                                      const ProxySpec& spec, Duration body_idle_timeout) {
  // An invalid proxy spec fails here, before any transport is made.
  PL_ASSIGN_OR_RETURN(ProxyFunc fn, BuildProxyFunc(spec));
  auto t = std::shared_ptr<Transport>(new Transport());
  t->proxy_ = std::move(fn);
  t->connect_ = connect_timeout;
  t->keep_alive_ = keep_alive;
  t->tls_ = tls_handshake_timeout;
  t->header_ = response_header_timeout;
  t->body_idle_ = body_idle_timeout;
  return t;
}

base::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(Duration connect_timeout, Duration keep_alive,
                                                        Duration tls_handshake_timeout,
                                                        Duration response_header_timeout,
                                                        const ProxySpec& spec, Duration body_idle_timeout) {
  PL_ASSIGN_OR_RETURN(auto t, NewTransport(connect_timeout, keep_alive, tls_handshake_timeout,
                                           response_header_timeout, spec, body_idle_timeout));
  return std::make_shared<HTTPClient>(std::move(t));
}

base::Result<std::shared_ptr<Transport>> NewGuardedTransport(Duration connect_timeout,
                                                             Duration response_header_timeout,
                                                             Duration body_idle_timeout, ResolveFunc resolve) {
  ProxySpec off;
  off.Mode = "off";
  PL_ASSIGN_OR_RETURN(auto t, NewTransport(connect_timeout, Duration::zero(), Duration::zero(),
                                           response_header_timeout, off, body_idle_timeout));
  // The proxy function is cleared, so RoundTrip sets an empty proxy and every connection goes to
  // the checked address.
  t->proxy_ = nullptr;
  // Without a resolver, SystemResolve is used.
  t->guard_ = resolve ? std::move(resolve) : ResolveFunc(SystemResolve);
  return t;
}

namespace {

// location resolved against base as a browser would; nullopt when either cannot be parsed.
std::optional<std::string> resolveReference(const std::string& base, const std::string& location) {
  if (!internal::Curl()) return std::nullopt;
  CURLU* u = curl().Url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl().UrlSet(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl().UrlSet(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl().UrlGet(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    // curl_free accepts nullptr, so this runs whether or not the get succeeded.
    curl().Free(text);
  }
  curl().UrlCleanup(u);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Response>> DoFollowingRedirects(const HTTPClient& c, const base::Context& ctx,
                                                             Request req, int max_hops) {
  // hops counts the redirects followed; with max_hops 0, the first redirect fails.
  for (int hops = 0;; ++hops) {
    PL_ASSIGN_OR_RETURN(auto resp, c.Do(ctx, req));
    int st = resp->Status;
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string location = resp->Header.Get("Location");
    // A redirect status without Location is returned to the caller as it is.
    if (!redirect || location.empty()) return resp;
    if (hops >= max_hops) {
      resp->Close();
      return base::Fail(base::Errorf("%s %q: stopped after %d redirects", methodTitle(req.Method), shownURL(req.URL),
                                     max_hops));
    }
    auto next = resolveReference(req.URL, location);
    // Each redirect response is closed before the next request, so only the final response comes
    // back open.
    resp->Close();
    if (!next) {
      return base::Fail(base::Errorf("%s %q: bad redirect location %q", methodTitle(req.Method), shownURL(req.URL),
                                     location));
    }
    req.URL = *next;
    // 303 always switches to GET with no body. 301 and 302 do the same for any method but GET and
    // HEAD. 307 and 308 resend the same method and body.
    if (st == 303 || ((st == 301 || st == 302) && req.Method != "GET" && req.Method != "HEAD")) {
      req.Method = "GET";
      req.Body.clear();
    }
  }
}

std::shared_ptr<HTTPClient> DefaultClient() {
  // The function-local static builds the client once, with proxies taken from the environment and
  // no time-outs.
  static std::shared_ptr<HTTPClient> client = [] {
    ProxySpec env;
    env.Mode = "env";
    return *NewHTTPClient(Duration::zero(), Duration::zero(), Duration::zero(), Duration::zero(), env);
  }();
  return client;
}

std::string StatusText(int code) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Linear search. An unknown code gives only the number: 299 gives "299", while 404 gives "404
  // Not Found".
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return base::Sprintf("%d %s", code, reason);
  }
  return base::Sprintf("%d", code);
}

}  // namespace penlark::netclient
