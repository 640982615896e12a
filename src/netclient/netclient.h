// The HTTP client every outgoing model, balance and install request goes through. It applies
// the user's proxy settings (environment variables, direct, one configured proxy or auto),
// with a list of hosts that always go direct, and offers cancellation of a request and of its
// body read through the request's Context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace penlark::netclient {

using base::Duration;

// Proxy settings as the configuration gives them.
struct ProxySpec {
  std::string Mode{};  // "env", "off", "custom", anything else is auto
  std::string URL{};   // full proxy URL for custom mode
  std::string NoProxy{};
  std::string Type{};  // scheme when no URL is given
  std::string Server{};
  int64_t Port = 0;
  std::string Username{};
  std::string Password{};
  std::vector<std::string> DirectHosts{};  // hosts that never use a proxy, whatever the mode
};

// Surrounding white space removed and lower-cased: "env", "off", "custom" or "auto".
std::string NormalizeMode(std::string_view mode);

// The parts of an absolute URL that the client needs.
struct URLParts {
  std::string Scheme;  // lower case
  std::string User;
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;  // without brackets for IPv6 literals, as written otherwise
  std::string Port;  // empty when not given
  std::string Rest;  // path, query and fragment
  // "host:port" with brackets around an IPv6 host, port left out when empty.
  std::string HostPort() const;
  // The URL written back, with the password left out when omit_password is set.
  std::string String(bool omit_password = false) const;
};
base::Result<URLParts> ParseURL(std::string_view url);

// Decides the proxy for one request URL: a proxy URL, or nullopt for a direct connection.
using ProxyFunc = std::function<std::optional<std::string>(const URLParts& target)>;

// Header fields in order, looked up without regard to letter case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Set(std::string name, std::string value);
  // The first value for name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
};

// The transport failure of a request, found with Error::As<NetError>() on errors of Do and
// Response::Read. code is the libcurl result code.
struct NetError {
  int Code = 0;
  // Sending the same request again cannot mend it: the URL does not parse or names no host or a
  // scheme other than http and https, or what answered does not speak HTTP.
  bool Permanent = false;
};

// Whether err carries a NetError that is Permanent.
bool IsPermanent(const base::Error& err);

namespace detail {
struct Transfer;
}

// A response whose headers have arrived. The body is read with Read on one task; Close may be
// called from any task and makes a blocked Read fail at once.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status = 0;
  Headers Header;

  // Reads up to n body bytes into buf; 0 means the body ended normally. A transport failure,
  // Close, or the end of the request's Context is an error.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads the body up to limit bytes (the rest is left unread).
  base::Result<std::string> ReadAll(size_t limit);
  // Aborts the transfer; thread-safe, idempotent.
  void Close();

 private:
  friend class Transport;
  explicit Response(std::unique_ptr<detail::Transfer> t);
  std::unique_ptr<detail::Transfer> t_;
};

// Reads a response body line by line (event streams). A line may be at most max_line bytes;
// a longer one is an error. The line ending ("\n", with an optional "\r" before it) is removed.
class LineReader {
 public:
  // Reads up to n bytes into buf; 0 means the end of the input.
  using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;

  explicit LineReader(Response& body, size_t max_line = 1 << 20)
      : LineReader([&body](char* buf, size_t n) { return body.Read(buf, n); }, max_line) {}
  // Lines of any other byte source (a body held in memory, say).
  explicit LineReader(ReadFunc read, size_t max_line = 1 << 20) : read_(std::move(read)), max_(max_line) {
    buf_.reserve(64 * 1024);
  }
  // The next line, valid until the next call; nullopt at the clean end of the body (a last
  // line without "\n" is still
  // returned first).
  base::Result<std::optional<std::string_view>> Next();

 private:
  ReadFunc read_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// Resolves a host name to its addresses in text form.
using ResolveFunc =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, const std::string& host)>;

// The system resolver (getaddrinfo; it cannot be interrupted, so ctx is checked only before).
base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host);

// Connection settings, proxy choice and the shared connection pool.
class Transport {
 public:
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and waits for the response headers. overall, when not 0, bounds the
  // whole exchange including the body read. A body read that waits longer than the transport's
  // body idle time-out for its next byte fails.
  base::Result<std::unique_ptr<Response>> RoundTrip(const base::Context& ctx, const Request& req,
                                                    Duration overall = Duration::zero());

  // The proxy chosen for url (nullopt: direct); exposed so the choice can be checked.
  std::optional<std::string> ProxyFor(std::string_view url) const;

 private:
  friend base::Result<std::shared_ptr<Transport>> NewTransport(Duration, Duration, Duration, Duration,
                                                               const ProxySpec&, Duration);
  friend base::Result<std::shared_ptr<Transport>> NewGuardedTransport(Duration, Duration, Duration, ResolveFunc);
  Transport();
  base::Result<std::string> guardedAddress(const base::Context& ctx, const URLParts& target) const;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  ProxyFunc proxy_;  // absent: every connection is direct
  ResolveFunc guard_;  // present: every request passes the address guard
  Duration connect_{0}, keep_alive_{0}, tls_{0}, header_{0}, body_idle_{0};
};

// A client: a transport and an overall time-out (0: none).
class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<Transport> t, Duration timeout = Duration::zero())
      : transport_(std::move(t)), timeout_(timeout) {}
  base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, const Request& req) const {
    return transport_->RoundTrip(ctx, req, timeout_);
  }
  Transport& transport() const { return *transport_; }
  Duration Timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
};

// Sends req through c and follows redirects (301, 302, 303, 307, 308 with a Location) itself,
// each hop a request of its own through c's transport, so a guarded transport checks every hop.
// A relative Location is resolved against the URL it answered; 303, and 301 or 302 to anything
// but GET or HEAD, continue with GET and no body. More than max_hops redirects fail with
// "stopped after %d redirects".
base::Result<std::unique_ptr<Response>> DoFollowingRedirects(const HTTPClient& c, const base::Context& ctx,
                                                             Request req, int max_hops = 10);

// A client without an overall time-out over NewTransport with the same arguments.
base::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(Duration connect_timeout, Duration keep_alive,
                                                        Duration tls_handshake_timeout,
                                                        Duration response_header_timeout,
                                                        const ProxySpec& spec,
                                                        Duration body_idle_timeout = Duration::zero());

// A transport with the proxy function of spec. A zero duration keeps the library default.
// The connect and TLS handshake time-outs together bound the whole connection set-up, since
// libcurl times both as one phase. body_idle_timeout, when not 0, fails a body read that
// waits that long without a byte ("http: no response data for %v", wrapping base::ErrTimeout).
base::Result<std::shared_ptr<Transport>> NewTransport(Duration connect_timeout, Duration keep_alive,
                                                      Duration tls_handshake_timeout,
                                                      Duration response_header_timeout,
                                                      const ProxySpec& spec,
                                                      Duration body_idle_timeout = Duration::zero());

// A transport for requests the model names: never through a proxy (the proxy variables are
// ignored), and before each request the host is resolved once with resolve, every address is
// checked with IsRefusedFetchAddress (netclient/addrguard.h), and the connection is made to the
// first address, the one checked. A refused address fails the request before any connection:
// "refusing to fetch internal address %s (resolves to %s)". Redirects are not followed, so
// each hop is a request of its own through the guard.
base::Result<std::shared_ptr<Transport>> NewGuardedTransport(Duration connect_timeout,
                                                             Duration response_header_timeout,
                                                             Duration body_idle_timeout,
                                                             ResolveFunc resolve = SystemResolve);

// libcurl is loaded and initialised on the first request (a command that never talks to a
// server never maps its libraries). PinEnvironment records, at start-up and before any
// configuration or environment file is read, the environment libcurl takes settings such as
// SSLKEYLOGFILE from when it initialises, so nothing those files set later reaches it.
void PinEnvironment();

// Loads and initialises libcurl now (once; later calls do nothing). A failure to load it is kept
// and returned by every request, naming the library.
void GlobalInit();

// The process-wide client with the environment's proxy variables and no time-outs; used where
// a caller passes no client.
std::shared_ptr<HTTPClient> DefaultClient();

// Builds the proxy function of spec and returns its error.
base::Status Validate(const ProxySpec& spec);

// One line for the diagnostics report; never shows the proxy password.
std::string Summary(const ProxySpec& spec);

// "200 OK": the code and its standard reason phrase (the code alone for one without a phrase).
// Responses over HTTP/2 carry no phrase, so the table decides for every response.
std::string StatusText(int code);

}  // namespace penlark::netclient
