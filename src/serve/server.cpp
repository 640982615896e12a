#include "serve/server.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <limits>
#include <map>
#include <type_traits>
#include <mutex>
#include <utility>

#include "agent/branch.h"
#include "agent/save.h"
#include "agent/session.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/time.h"
#include "billing/billing.h"
#include "boot/boot.h"
#include "config/config.h"
#include "memory/store.h"
#include "serve/http.h"
#include "serve/page.h"
#include "serve/wire.h"
#include "skill/skill.h"
#include "jobs/jobs.h"

namespace penlark::serve {
namespace {

using base::json::Value;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = size_t{8} << 20;
constexpr int kWorkers = kMaxStreams + 8;
// Open connections at once: room for every stream and many stalled or idle connections besides,
// while one past it is refused instead of waiting behind them.
constexpr int kMaxConnections = 4 * kWorkers;
// Connections past the cap kept for the token holder: a browser's few connections and its streams.
constexpr int kOwnerReserve = kMaxStreams + 16;
// How long a new event stream waits for a slot when all are taken: a browser that reconnects at
// once finds its old stream's slot freed when the server saw that connection close.
constexpr auto kStreamSlotWait = std::chrono::seconds(1);

std::string newToken() {
  unsigned char raw[32];
  if (!base::RandomBytes(raw)) {
    // Without a secret the server cannot tell its page from any other caller.
    base::log::Error("serve: no random bytes for the access token");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a request head carries the token where the guard reads it: the X-Penlark-Token header,
// or for the event stream the token parameter of its query. Only a hint for the connection
// layer; the request itself passes the whole guard.
bool headCarriesToken(std::string_view head, std::string_view token) {
  size_t eol = head.find('\n');
  if (eol == std::string_view::npos) return false;
  std::string_view line = base::strings::TrimSpace(head.substr(0, eol));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    if (q != std::string_view::npos && target.substr(0, q) == "/events") {
      std::string_view query = target.substr(q + 1);
      while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.starts_with("token=") && sameSecret(pair.substr(6), token)) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
  }
  while (eol + 1 < head.size()) {
    const size_t next = head.find('\n', eol + 1);
    std::string_view h = head.substr(eol + 1, next == std::string_view::npos ? std::string_view::npos : next - eol - 1);
    if (base::strings::TrimSpace(h).empty()) break;
    const size_t colon = h.find(':');
    if (colon != std::string_view::npos && base::strings::EqualFold(h.substr(0, colon), "X-Penlark-Token") &&
        sameSecret(base::strings::TrimSpace(h.substr(colon + 1)), token)) {
      return true;
    }
    if (next == std::string_view::npos) break;
    eol = next;
  }
  return false;
}

void fail(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

void writeJSON(httplib::Response& res, const Value& v) {
  res.status = 200;
  res.set_content(base::json::Marshal(v) + "\n", "application/json");
}

void writeJSONCached(const httplib::Request& req, httplib::Response& res, const Value& v) {
  const std::string body = base::json::Marshal(v);
  const std::string tag = "\"" + base::Sha256Hex(body) + "\"";
  if (req.get_header_value("If-None-Match") == tag) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_header("ETag", tag);
  res.set_header("Cache-Control", "private, max-age=0, must-revalidate");
  res.set_content(body, "application/json");
}

// A request body: the first JSON value of it, an object (null counts as an empty one).
struct Body {
  Value Obj = Value::object();

  const Value* find(std::string_view key) const {
    for (auto it = Obj.begin(); it != Obj.end(); ++it) {
      if (base::strings::EqualFold(it.key(), key)) return &it.value();
    }
    return nullptr;
  }
  // A string or boolean member into out; fails when the member has another type. An absent or
  // null member leaves out as it was.
  template <class T>
  bool get(std::string_view key, T& out) const {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool>);
    const Value* v = find(key);
    if (v == nullptr || v->is_null()) return true;
    if (std::is_same_v<T, bool> ? !v->is_boolean() : !v->is_string()) return false;
    out = v->get<T>();
    return true;
  }
  // A turn number: a non-negative JSON integer; none when absent, of another type or negative.
  std::optional<int64_t> turn() const {
    const Value* v = find("turn");
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    const auto i = v->get<int64_t>();
    if (i < 0) return std::nullopt;
    return i;
  }
};

std::optional<Body> decodeBody(const std::string& text) {
  std::string_view t = base::strings::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.front() == '{') {
    const size_t end = base::json::FindBracket(t, 0, [](size_t, int depth) { return depth == 0; });
    if (end == std::string_view::npos) return std::nullopt;
    t = t.substr(0, end + 1);
  }
  auto v = base::json::Parse(t);
  if (!v) return std::nullopt;
  Body b;
  if (v->is_null()) return b;
  if (!v->is_object()) return std::nullopt;
  b.Obj = std::move(*v);
  return b;
}

// The routes other than the page: path, method and what a POST answers without a body.
struct Route {
  std::string Method;
  // What a POST route that reads a body answers when it has none; empty for one that reads none.
  std::string MissingBody{};
};

const std::map<std::string, Route>& routeTable() {
  static const std::map<std::string, Route> kRoutes = {
      {"/events", {"GET"}},
      {"/history", {"GET"}},
      {"/context", {"GET"}},
      {"/status", {"GET"}},
      {"/sessions", {"GET"}},
      {"/skills", {"GET"}},
      {"/checkpoints", {"GET"}},
      {"/branches", {"GET"}},
      {"/submit", {"POST", "missing input"}},
      {"/cancel", {"POST"}},
      {"/approve", {"POST", "missing id"}},
      {"/plan", {"POST", "bad body"}},
      {"/bypass", {"POST", "bad body"}},
      {"/answer", {"POST", "missing id"}},
      {"/new", {"POST"}},
      {"/resume", {"POST", "missing path"}},
      {"/compact", {"POST"}},
      {"/rewind", {"POST", "missing turn"}},
      {"/fork", {"POST", "missing turn"}},
      {"/summarize", {"POST", "missing turn"}},
      {"/forget", {"POST", "missing name"}},
  };
  return kRoutes;
}

std::string durationText(Clock::duration d) {
  return base::Sprintf("%v", std::chrono::duration_cast<base::Duration>(d));
}

Value usageJSON(const provider::Usage& u) {
  Value v = Value::object();
  v["PromptTokens"] = u.PromptTokens;
  v["CompletionTokens"] = u.CompletionTokens;
  v["TotalTokens"] = u.TotalTokens;
  v["CacheHitTokens"] = u.CacheHitTokens;
  v["CacheMissTokens"] = u.CacheMissTokens;
  v["ReasoningTokens"] = u.ReasoningTokens;
  v["FinishReason"] = u.FinishReason;
  return v;
}

// A branch as the sidecar writes its record (the same keys, empty ones left out), then the
// listing's own fields.
Value branchJSON(const agent::BranchInfo& b) {
  auto meta = base::json::Parse(agent::EncodeBranchMeta(b));
  Value v = meta && meta->is_object() ? std::move(*meta) : Value::object();
  v["Path"] = b.Path;
  v["ModTime"] = base::timefmt::FormatRFC3339Nano(b.ModTime, true);
  v["Preview"] = b.Preview;
  v["Turns"] = b.Turns;
  return v;
}

Value balanceJSON(const billing::Balance& b) {
  Value infos = Value::array();
  for (const auto& i : b.Infos) {
    Value v = Value::object();
    v["Currency"] = i.Currency;
    v["TotalBalance"] = i.TotalBalance;
    v["GrantedBalance"] = i.GrantedBalance;
    v["ToppedUpBalance"] = i.ToppedUpBalance;
    infos.push_back(std::move(v));
  }
  Value v = Value::object();
  v["Available"] = b.Available;
  v["Infos"] = std::move(infos);
  v["display"] = b.Display();
  return v;
}

// Whether the session holds a checkpoint of that turn.
bool hasCheckpoint(const control::Controller& c, int64_t turn) {
  for (const auto& m : c.Checkpoints()) {
    if (m.Turn == turn) return true;
  }
  return false;
}

// An object with its keys in sorted order.
Value sorted(const std::map<std::string, Value>& m) {
  Value v = Value::object();
  for (const auto& [k, x] : m) v[k] = x;
  return v;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || base::strings::EqualFold(host, "localhost");
}

struct Server::Impl {
  HttpServer Http{ConnLimits{.Workers = kWorkers, .MaxConnections = kMaxConnections, .Reserve = kOwnerReserve}};
  int Port = 0;

  // Event stream slots: streams_ changes under SlotMu, and a freed slot wakes SlotCv.
  std::mutex SlotMu;
  std::condition_variable SlotCv;

  // The account balance of the Controller it was fetched for, shared by status requests for a
  // while; one fetch runs at a time and the others wait for its answer.
  struct Balance {
    std::mutex Mu;
    std::condition_variable Cv;
    std::weak_ptr<control::Controller> For;
    Clock::time_point At{};
    bool Have = false;
    bool Fetching = false;
    std::optional<billing::Balance> Value;
  } Bal;
};

Server::Server(std::shared_ptr<control::Controller> ctrl, std::shared_ptr<Broadcaster> bc, Options opts)
    : ctrl_(std::move(ctrl)),
      bc_(std::move(bc)),
      opts_(std::move(opts)),
      titles_(ctrl_ ? ctrl_->SessionDir() : ""),
      token_(newToken()),
      impl_(std::make_unique<Impl>()) {
  title_prov_ = opts_.TitleProvider;
  if (!title_prov_ && opts_.LoadTitleProvider) title_prov_ = newTitleProvider(ctrl_ && ctrl_->ProjectTrusted());
}

Server::~Server() = default;

namespace {

// Whether a page is there to answer approvals: some event stream is open.
std::function<bool()> pagePresent(const std::shared_ptr<Broadcaster>& bc) {
  return [weak = std::weak_ptr<Broadcaster>(bc)] {
    auto b = weak.lock();
    return b != nullptr && b->Subscribers() > 0;
  };
}

}  // namespace

std::shared_ptr<control::Controller> Server::ctl() const {
  std::shared_lock lk(mu_);
  return ctrl_;
}

base::Status Server::switchModel(const base::Context& ctx, const std::string& ref) {
  std::unique_lock lk(mu_);
  std::shared_ptr<control::Controller> old = ctrl_;
  if (old->Running()) return base::Fail("cannot switch model while a turn is running");
  const std::string path = old->SessionPath();
  if (auto st = old->Snapshot(); !st) {
    base::log::Warn("serve: snapshot before model switch", {{"err", st.error().Message()}});
  }
  std::vector<provider::Message> history = old->History();
  if (!opts_.Build) return base::Fail("switch model: model switching is unavailable");
  auto built = opts_.Build(ctx, ref);
  if (!built) return base::Fail(base::Errorf("switch model: %w", built.error()));
  std::shared_ptr<control::Controller> next = *built;
  std::string chosen = path;
  if (chosen.empty() && !next->SessionDir().empty()) chosen = agent::NewSessionPath(next->SessionDir(), next->Label());
  if (history.empty()) {
    if (!chosen.empty()) next->SetSessionPath(chosen);
  } else {
    auto session = agent::NewSession("");
    session->Replace(std::move(history));
    next->Resume(session, chosen);
  }
  next->EnableInteractiveApproval(pagePresent(bc_));
  ctrl_ = next;
  lk.unlock();
  // Requests that fetched the old Controller still hold it; it stays a live object until they end.
  old->Close();
  return base::Ok();
}

base::Status Server::switchEffort(const base::Context& ctx, const std::string& level) {
  auto cur = ctl();
  if (cur->Running()) return base::Fail("cannot change effort while a turn is running");
  // The session's trust decision applied: an untrusted project's provider list does not count.
  auto loaded = config::LoadTrusted(opts_.ProjectRoot, cur->ProjectTrusted());
  if (!loaded) return base::Fail(base::Errorf("load config: %w", loaded.error()));
  auto entry = loaded->Tree.ResolveModel(cur->Label());
  if (!entry) return base::Fail(base::Sprintf("cannot resolve current provider %q", cur->Label()));
  if (!config::EffortCapabilityForEntry(&*entry).Configurable) {
    return base::Fail(base::Sprintf("effort is not configurable for %s", entry->Name));
  }
  PL_ASSIGN_OR_RETURN(std::string normalized, config::NormalizeEffort(&*entry, level));
  const std::string user_path = config::UserConfigPath();
  if (user_path.empty()) return base::Fail("no config file found");
  if (auto st = boot::SaveEffort(user_path, *entry, normalized); !st) {
    return base::Fail(base::Errorf("save config: %w", st.error()));
  }
  // A project file with its own provider list replaces the user's: the rebuilt session would not
  // carry the new effort, so it is not rebuilt.
  PL_ASSIGN_OR_RETURN(boot::EffortCheck check,
                      boot::CheckEffort(opts_.ProjectRoot, cur->ProjectTrusted(), entry->Name, normalized));
  if (!check.Applied) {
    return base::Fail(base::Sprintf("effort: saved to %s, but %s defines [[providers]] and overrides it", user_path,
                                    check.OverridingFile.empty() ? std::string("the project") : check.OverridingFile));
  }
  return switchModel(ctx, entry->Name + "/" + entry->Model);
}

std::optional<billing::Balance> Server::balance(const std::shared_ptr<control::Controller>& c) {
  auto& b = impl_->Bal;
  auto same = [&] { return !b.For.owner_before(c) && !c.owner_before(b.For); };
  std::unique_lock lk(b.Mu);
  for (;;) {
    if (b.Have && same() && Clock::now() - b.At < opts_.BalanceFresh) return b.Value;
    if (!b.Fetching) break;
    // The fetch in flight is bounded by the balance lookup's own limit.
    b.Cv.wait(lk);
  }
  b.Fetching = true;
  lk.unlock();
  std::optional<billing::Balance> got;
  if (auto r = c->Balance(run_ctx_); r && r->has_value()) got = **r;
  lk.lock();
  b.Fetching = false;
  b.For = c;
  b.At = Clock::now();
  b.Have = true;
  b.Value = got;
  b.Cv.notify_all();
  return got;
}

// The request log, and the checks every request passes before its route: a loopback Host and
// Origin, a JSON body for a POST, a known route and method, and the token.
void Server::guardRequests() {
  HttpServer& svr = impl_->Http;
  // The token holder keeps room however many connections others hold.
  svr.SetOwnerCheck([this](std::string_view head) { return headCarriesToken(head, token_); });
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    base::log::Info("serve: request", {{"method", req.method},
                                       {"path", req.path},
                                       {"status", res.status},
                                       {"duration", durationText(Clock::now() - HttpServer::RequestStart())}});
  });

  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Replies are never compressed: on loopback it only costs time, and the library's brotli at
    // its highest quality takes seconds for a long history. The request is the library's own
    // non-const object, handed to this hook as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    const bool has_body = req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    // A refused request's body is never read, so its connection cannot carry another request.
    auto refuse = [&](int status, const std::string& msg) {
      fail(res, status, msg);
      if (has_body) {
        res.set_header("Connection", "close");
        HttpServer::CloseAfterReply();
      }
      return httplib::Server::HandlerResponse::Handled;
    };
    const std::string port_text = std::to_string(impl_->Port);
    const std::string req_host = base::strings::ToLower(req.get_header_value("Host"));
    bool host_ok = false;
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) host_ok |= req_host == std::string(h) + ":" + port_text;
    // Only the first of several Host headers would be read; a second one may name anything.
    if (!host_ok || req.get_header_value_count("Host") != 1) return refuse(403, "forbidden host");
    if (req.has_header("Origin")) {
      const std::string origin = base::strings::ToLower(req.get_header_value("Origin"));
      bool origin_ok = false;
      for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) {
        origin_ok |= origin == "http://" + std::string(h) + ":" + port_text;
      }
      if (!origin_ok) return refuse(403, "forbidden origin");
    }
    if (req.method == "POST") {
      std::string ct = req.get_header_value("Content-Type");
      if (size_t semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
      if (base::strings::TrimSpace(ct) != "application/json") return refuse(415, "Content-Type must be application/json");
    }
    const auto& routes = routeTable();
    auto route = routes.find(req.path);
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool routed = route != routes.end() && (route->second.Method == req.method ||
                                                  (route->second.Method == "GET" && req.method == "HEAD"));
    if (!routed) {
      if (get) return httplib::Server::HandlerResponse::Unhandled;  // the page
      return refuse(405, "method not allowed");
    }
    std::string presented = req.get_header_value("X-Penlark-Token");
    if (presented.empty() && req.path == "/events") presented = req.get_param_value("token");
    if (!sameSecret(presented, token_)) return refuse(401, "missing or bad token");
    if (req.method == "POST" && !req.has_header("Transfer-Encoding") && !req.has_header("Content-Length")) {
      // A request framed by neither header has an empty body. The library would read one up to
      // the close of the connection instead, so the empty length is made explicit. A route that
      // needs a body answers 411 with its own text, and the connection closes: what the client
      // sends next is most likely the body it did not frame.
      if (!route->second.MissingBody.empty()) {
        fail(res, 411, route->second.MissingBody);
        res.set_header("Connection", "close");
        HttpServer::CloseAfterReply();
        return httplib::Server::HandlerResponse::Handled;
      }
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// GET /events: the event stream of the broadcaster, one slot of kMaxStreams per open stream.
void Server::routeEventStream() {
  HttpServer& svr = impl_->Http;
  svr.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock lk(impl_->SlotMu);
      if (!impl_->SlotCv.wait_for(lk, kStreamSlotWait, [&] { return streams_.load() < kMaxStreams; })) {
        fail(res, 503, "too many event streams");
        return;
      }
      streams_.fetch_add(1);
    }
    auto sub = bc_->Subscribe();
    {
      std::lock_guard lk(open_mu_);
      open_.insert(sub.Queue);
    }
    if (shutdown_.load()) sub.Queue->Close();
    // The stream ends, and its slot is free, as soon as the browser closes the connection.
    HttpServer::CloseAfterReply();
    const uint64_t watch =
        impl_->Http.WatchHangUp(HttpServer::CurrentSocket(), [q = sub.Queue] { q->Close(); });
    struct State {
      bool Started = false;
      Clock::time_point LastWrite{};
    };
    auto state = std::make_shared<State>();
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, state](size_t, httplib::DataSink& sink) {
          auto write = [&](const std::string& s) {
            state->LastWrite = Clock::now();
            return sink.write(s.data(), s.size());
          };
          if (!state->Started) {
            state->Started = true;
            return write(": connected\n\n");
          }
          for (;;) {
            if (shutdown_.load()) {
              sink.done();
              return true;
            }
            Subscriber::Payload p;
            switch (sub.Queue->Next(std::chrono::milliseconds(250), p)) {
              case Subscriber::Wait::Payload: {
                // Whatever else is queued goes out in the same write: a burst costs one
                // write per reader instead of one per event.
                std::string frames = EventFrame(*p);
                while (sub.Queue->Next(std::chrono::milliseconds(0), p) == Subscriber::Wait::Payload) {
                  frames += EventFrame(*p);
                }
                return write(frames);
              }
              case Subscriber::Wait::Closed:
                sink.done();
                return true;
              case Subscriber::Wait::Timeout:
                if (!sink.is_writable()) return false;
                if (Clock::now() - state->LastWrite >= opts_.PingEvery) return write(": ping\n\n");
                break;
            }
          }
        },
        [this, sub, watch](bool) {
          impl_->Http.Unwatch(watch);
          {
            std::lock_guard lk(open_mu_);
            open_.erase(sub.Queue);
          }
          sub.Cancel();
          {
            std::lock_guard lk(impl_->SlotMu);
            streams_.fetch_sub(1);
          }
          impl_->SlotCv.notify_all();
        });
  });
}

// The views the page reads: history, context, status, sessions and skills.
void Server::routeViews() {
  HttpServer& svr = impl_->Http;
  svr.Get("/history", [this](const httplib::Request& req, httplib::Response& res) {
    auto msgs = ctl()->History();
    Value v = msgs.empty() ? Value() : Value::array();
    for (const auto& m : msgs) {
      Value e = Value::object();
      e["role"] = m.Role;
      e["content"] = m.Content;
      v.push_back(std::move(e));
    }
    writeJSONCached(req, res, v);
  });

  svr.Get("/context", [this](const httplib::Request& req, httplib::Response& res) {
    auto [used, window] = ctl()->ContextSnapshot();
    writeJSONCached(req, res, sorted({{"used", used}, {"window", window}}));
  });

  svr.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    auto c = ctl();
    auto [used, window] = c->ContextSnapshot();
    auto cache = c->SessionCache();
    std::map<std::string, Value> m = {
        {"label", c->Label()},   {"running", c->Running()}, {"plan", c->PlanMode()},
        {"bypass", c->Bypass()}, {"cwd", c->SessionDir()},  {"used", used},
        {"window", window},      {"cacheHit", cache.Hit},   {"cacheMiss", cache.Miss},
    };
    if (auto u = c->LastUsage()) {
      Value lu = usageJSON(*u);
      if (auto cost = bc_->LatestCost()) {
        lu["cost"] = cost->Cost;
        lu["currency"] = cost->Currency;
      }
      m["lastUsage"] = std::move(lu);
    }
    if (auto bal = balance(c)) m["balance"] = balanceJSON(*bal);
    if (auto jobs = c->Jobs()) {
      auto running = jobs->Running();
      if (!running.empty()) {
        Value list = Value::array();
        for (const auto& j : running) {
          Value jv = Value::object();
          jv["id"] = j.ID;
          jv["kind"] = j.Kind;
          jv["label"] = j.Label;
          jv["status"] = std::string(jobs::StatusText(j.Status));
          jv["startedAt"] = j.StartedAt;
          list.push_back(std::move(jv));
        }
        m["jobs"] = std::move(list);
      }
    }
    writeJSON(res, sorted(m));
  });

  svr.Get("/sessions", [this](const httplib::Request&, httplib::Response& res) {
    auto c = ctl();
    Value list = Value::array();
    for (const auto& e : listSessions(base::Context::Background(), c->SessionDir(), c->SessionPath(), titles_,
                                      title_prov_.get())) {
      list.push_back(ToJSON(e));
    }
    writeJSON(res, list);
  });

  svr.Get("/skills", [this](const httplib::Request&, httplib::Response& res) {
    auto c = ctl();
    Value list = Value::array();
    for (const auto& s : c->Skills()) {
      Value v = Value::object();
      v["name"] = s.Name;
      v["scope"] = std::string(skill::ScopeName(s.Scope));
      v["subagent"] = s.RunAs == skill::RunAs::Subagent;
      v["description"] = s.Description;
      list.push_back(std::move(v));
    }
    writeJSON(res, list);
  });
}

// What the page sends into a turn: input (and the /model and /effort switches), cancel,
// approvals, plan and bypass modes, answers to questions.
void Server::routeTurnInput() {
  HttpServer& svr = impl_->Http;
  svr.Post("/submit", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::string input;
    if (!body || !body->get("input", input) || input.empty()) return fail(res, 400, "missing input");
    const std::string trimmed(base::strings::TrimSpace(input));
    const auto ctx = base::Context::Background();
    if (trimmed.size() >= 7 && trimmed.starts_with("/model ")) {
      auto st = switchModel(ctx, std::string(base::strings::TrimSpace(std::string_view(trimmed).substr(6))));
      if (!st) return fail(res, 500, st.error().Message());
      res.status = 204;
      return;
    }
    if (trimmed.size() >= 8 && trimmed.starts_with("/effort ")) {
      auto st = switchEffort(ctx, std::string(base::strings::TrimSpace(std::string_view(trimmed).substr(7))));
      if (!st) return fail(res, 500, st.error().Message());
      res.status = 204;
      return;
    }
    // Input the Controller would drop is refused, never reported as sent.
    if (!ctl()->Submit(input)) {
      return fail(res, 409, "input dropped: a turn is running or the session is switching");
    }
    res.status = 202;
  });

  svr.Post("/cancel", [this](const httplib::Request&, httplib::Response& res) {
    ctl()->Cancel();
    res.status = 204;
  });

  svr.Post("/approve", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::string id;
    bool allow = false;
    bool session = false;
    bool persist = false;
    if (!body || !body->get("id", id) || !body->get("allow", allow) || !body->get("session", session) ||
        !body->get("persist", persist) || id.empty()) {
      return fail(res, 400, "missing id");
    }
    ctl()->Approve(id, allow, session, persist);
    res.status = 204;
  });

  auto mode = [this](bool plan) {
    return [this, plan](const httplib::Request& req, httplib::Response& res) {
      auto body = decodeBody(req.body);
      bool on = false;
      if (!body || !body->get("on", on)) return fail(res, 400, "bad body");
      if (plan) {
        ctl()->SetPlanMode(on);
      } else {
        ctl()->SetBypass(on);
      }
      res.status = 204;
    };
  };
  svr.Post("/plan", mode(true));
  svr.Post("/bypass", mode(false));

  svr.Post("/answer", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::string id;
    if (!body || !body->get("id", id) || id.empty()) return fail(res, 400, "missing id");
    std::vector<event::AskAnswer> answers;
    if (const Value* list = body->find("answers"); list != nullptr && !list->is_null()) {
      if (!list->is_array()) return fail(res, 400, "missing id");
      for (const auto& item : *list) {
        Body a;
        if (!item.is_object()) return fail(res, 400, "missing id");
        a.Obj = item;
        event::AskAnswer ans;
        if (!a.get("questionId", ans.QuestionID)) return fail(res, 400, "missing id");
        if (const Value* sel = a.find("selected"); sel != nullptr && !sel->is_null()) {
          if (!sel->is_array()) return fail(res, 400, "missing id");
          for (const auto& s : *sel) {
            if (!s.is_string()) return fail(res, 400, "missing id");
            ans.Selected.push_back(s.get<std::string>());
          }
        }
        answers.push_back(std::move(ans));
      }
    }
    ctl()->AnswerQuestion(id, std::move(answers));
    res.status = 204;
  });
}

// Starting a new session and resuming a listed one.
void Server::routeSessions() {
  HttpServer& svr = impl_->Http;
  svr.Post("/new", [this](const httplib::Request&, httplib::Response& res) {
    if (auto st = ctl()->NewSession(); !st) return fail(res, 500, st.error().Message());
    res.status = 204;
  });

  svr.Post("/resume", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::string path;
    if (!body || !body->get("path", path) || path.empty()) return fail(res, 400, "missing path");
    auto c = ctl();
    // Only a session the list offers: a regular file (not a link) directly in the session
    // directory, ending in ".jsonl".
    const std::string dir = c->SessionDir();
    const std::string clean = base::path::Clean(path);
    struct stat st {};
    if (dir.empty() || !clean.ends_with(".jsonl") || base::path::Clean(base::path::DirOf(clean)) != base::path::Clean(dir) ||
        ::lstat(clean.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(res, 400, "bad session path");
    }
    if (auto saved = c->Snapshot(); !saved) return fail(res, 500, "save current session: " + saved.error().Message());
    auto loaded = agent::LoadSession(clean);
    if (!loaded) return fail(res, 400, "load session: " + loaded.error().Message());
    c->Resume(loaded->Conversation, clean);
    if (std::string skipped = control::SkippedLinesNotice(clean, *loaded); !skipped.empty()) {
      bc_->Emit(
          event::Event{.Kind = event::Kind::Notice, .Text = std::move(skipped), .Level = event::Level::Warn});
    }
    res.status = 204;
  });
}

// The conversation operations (compact, rewind, fork, summarize, forget) and the checkpoint and
// branch lists they work from. Each operation refuses with 409 while a turn runs; a turn number
// must name one of the session's checkpoints. The Controller also reports its own failures as
// notices.
void Server::routeConversation() {
  HttpServer& svr = impl_->Http;
  svr.Post("/compact", [this](const httplib::Request&, httplib::Response& res) {
    auto c = ctl();
    if (auto st = c->Compact(run_ctx_, ""); !st) {
      return fail(res, st.error().Is(control::ErrBusy) ? 409 : 500, st.error().Message());
    }
    if (auto st = c->Snapshot(); !st) base::log::Warn("serve: snapshot after compact", {{"err", st.error().Message()}});
    res.status = 204;
  });

  // The body's turn, checked against the session; false after answering with the failure.
  auto checked_turn = [](const control::Controller& c, int64_t turn, const char* busy, httplib::Response& res) {
    if (c.Running()) {
      fail(res, 409, busy);
      return false;
    }
    if (!hasCheckpoint(c, turn)) {
      fail(res, 400, base::Sprintf("no checkpoint for turn %d", turn));
      return false;
    }
    return true;
  };

  svr.Post("/rewind", [this, checked_turn](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::optional<int64_t> turn = body ? body->turn() : std::nullopt;
    if (!turn) return fail(res, 400, "missing turn");
    std::string scope_text;
    if (!body->get("scope", scope_text)) return fail(res, 400, "scope must be text");
    // An unknown scope is refused rather than read as both: a mistyped "code" would otherwise
    // also cut the conversation.
    const std::string scope_name = base::strings::ToLower(base::strings::TrimSpace(scope_text));
    control::RewindScope scope = control::RewindScope::Both;
    if (scope_name == "code") {
      scope = control::RewindScope::Code;
    } else if (scope_name == "conversation") {
      scope = control::RewindScope::Conversation;
    } else if (!scope_name.empty() && scope_name != "both") {
      return fail(res, 400, "scope must be 'code', 'conversation' or 'both'");
    }
    auto c = ctl();
    if (!checked_turn(*c, *turn, "cannot rewind while a turn is running", res)) return;
    if (auto st = c->Rewind(*turn, scope); !st) return fail(res, 500, st.error().Message());
    res.status = 204;
  });

  svr.Post("/fork", [this, checked_turn](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::optional<int64_t> turn = body ? body->turn() : std::nullopt;
    if (!turn) return fail(res, 400, "missing turn");
    std::string name;
    if (!body->get("name", name)) return fail(res, 400, "name must be text");
    auto c = ctl();
    if (!checked_turn(*c, *turn, "cannot fork while a turn is running", res)) return;
    auto path = c->ForkNamed(*turn, name);
    if (!path) return fail(res, 500, path.error().Message());
    writeJSON(res, sorted({{"path", *path}}));
  });

  svr.Post("/summarize", [this, checked_turn](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::optional<int64_t> turn = body ? body->turn() : std::nullopt;
    if (!turn) return fail(res, 400, "missing turn");
    std::string mode;
    if (!body->get("mode", mode) || (mode != "from" && mode != "upto")) {
      return fail(res, 400, "mode must be 'from' or 'upto'");
    }
    auto c = ctl();
    if (!checked_turn(*c, *turn, "cannot summarize while a turn is running", res)) return;
    auto st = mode == "from" ? c->SummarizeFrom(run_ctx_, *turn) : c->SummarizeUpTo(run_ctx_, *turn);
    if (!st) return fail(res, 500, st.error().Message());
    res.status = 204;
  });

  svr.Post("/forget", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = decodeBody(req.body);
    std::string name;
    if (!body || !body->get("name", name)) return fail(res, 400, "missing name");
    name = std::string(base::strings::TrimSpace(name));
    if (name.empty()) return fail(res, 400, "missing name");
    auto c = ctl();
    // Only a fact the store holds: its file is named after the name's slug.
    auto mem = c->Memory();
    const std::string fact = mem ? mem->Store.FactPath(name) : std::string();
    struct stat st {};
    if (fact.empty() || ::lstat(fact.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(res, 400, base::Sprintf("no memory named %q", name));
    }
    if (auto done = c->ForgetMemory(name); !done) return fail(res, 500, done.error().Message());
    res.status = 204;
  });

  svr.Get("/checkpoints", [this](const httplib::Request&, httplib::Response& res) {
    Value list = Value::array();
    for (const auto& m : ctl()->Checkpoints()) {
      Value v = Value::object();
      v["turn"] = m.Turn;
      v["prompt"] = m.Prompt;
      v["files"] = m.Paths.size();
      list.push_back(std::move(v));
    }
    writeJSON(res, list);
  });

  svr.Get("/branches", [this](const httplib::Request&, httplib::Response& res) {
    auto c = ctl();
    auto branches = c->Branches();
    if (!branches) return fail(res, 500, branches.error().Message());
    Value list = Value::array();
    for (const auto& b : *branches) list.push_back(branchJSON(b));
    writeJSON(res, sorted({{"branches", std::move(list)}, {"tree", c->BranchTreeText()}}));
  });
}

base::Status Server::RunGraceful(const base::Context& ctx, const std::string& host, int port,
                                 const std::function<void(int)>& on_listening) {
  if (!IsLoopbackHost(host)) return base::Fail(base::Sprintf("serve: refusing to listen on %q: loopback only", host));
  ctl()->EnableInteractiveApproval(pagePresent(bc_));
  // The work a request starts that outlasts a moment (compaction, summaries, the balance) ends
  // with the server.
  run_ctx_ = ctx;
  HttpServer& svr = impl_->Http;
  svr.set_payload_max_length(kMaxBody);

  guardRequests();
  routeEventStream();
  routeViews();
  routeTurnInput();
  routeSessions();
  routeConversation();
  // Every other GET: the page.
  svr.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(kPage), "text/html; charset=utf-8");
  });

  const int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return base::Fail(base::Sprintf("serve: listen on %s:%d failed", host, port));
  impl_->Port = bound;
  // The socket is bound: connections wait in its backlog until the accept loop runs.
  if (on_listening) on_listening(bound);
  std::atomic<bool> by_ctx{false};
  auto reg = ctx.OnDone([&] {
    by_ctx.store(true);
    base::log::Info("serve: shutting down gracefully");
    // Streams see the flag and end, so the workers finish and stop() returns promptly.
    shutdown_.store(true);
    {
      std::lock_guard lk(open_mu_);
      for (const auto& q : open_) q->Close();
    }
    svr.Stop();
    svr.CloseConnections();
  });
  const bool listened = svr.ListenAfterBind();
  svr.StopTasks();
  if (by_ctx.load()) return base::Ok();
  if (!listened) return base::Fail(base::Sprintf("serve: listener on %s:%d failed", host, bound));
  return base::Ok();
}

std::shared_ptr<Server> New(std::shared_ptr<control::Controller> ctrl, std::shared_ptr<Broadcaster> bc, Options opts) {
  return std::make_shared<Server>(std::move(ctrl), std::move(bc), std::move(opts));
}

}  // namespace penlark::serve
