// Sending a model request with retries: transient failures (dropped connections, rate limits,
// server errors) become waits with exponential back-off and another send; authentication
// failures end at once. A caller that wants to hear about each retry puts a callback in the
// request's Context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/netclient.h"

namespace penlark::provider {

using base::Duration;

// Handed to the retry callback before each retry wait.
struct RetryInfo {
  int Attempt = 0;                 // the retry about to be made, 1 for the first
  int Max = 0;                     // the largest retry number (always kMaxRetries)
  Duration Delay{0};               // the wait that now begins
  std::optional<base::Error> Err;  // the failure that caused the retry
};

using RetryNotify = std::function<void(const RetryInfo&)>;

// The retry as a front end tells it: "retrying the model request (1/10) in 600ms: <the failure>",
// the wait rounded to a tenth of a second.
std::string RetryText(const RetryInfo& info);

inline constexpr int kMaxRetries = 10;

// A derived Context that carries fn; SendWithRetry calls it before every retry wait.
base::Context WithRetryNotify(const base::Context& ctx, RetryNotify fn);

// How SendWithRetry waits and draws its jitter. The defaults sleep on the Context and draw a
// uniform 0..249 ms; tests put their own into the Context to check schedules without waiting.
struct RetryClock {
  std::function<base::Status(const base::Context&, Duration)> Sleep;
  std::function<Duration()> Jitter;
};
base::Context WithRetryClock(const base::Context& ctx, RetryClock clock);

// Builds a fresh request for one send.
using BuildRequest = std::function<base::Result<netclient::Request>(const base::Context&)>;

// Sends the request built by build, retrying up to kMaxRetries times. On success (status 200
// exactly) the caller owns the response. Errors: "<name>: build request: ...", "<name>: request
// failed: ...", an AuthError (401, 403), an APIError (any other status), or the Context's own
// error when it ends during a wait. A send that fails for good (netclient::IsPermanent) is not
// retried.
base::Result<std::unique_ptr<netclient::Response>> SendWithRetry(const base::Context& ctx,
                                                                 const netclient::HTTPClient& client,
                                                                 std::string_view name,
                                                                 std::string_view key_env,
                                                                 const BuildRequest& build);

// True for 408, 429 and 500 to 599.
bool RetryableStatus(int status);

// Whether err is a dropped connection: an end of stream, an unexpected end of stream, a closed
// connection, a connection reset or abort, or any transport-level failure but a permanent one. A
// cancellation or an expired deadline anywhere in the chain makes it false, and so does an absent
// error.
bool IsConnReset(const base::Error* err);
inline bool IsConnReset(const base::Error& err) { return IsConnReset(&err); }

// The wait before retry n (1-based): the Retry-After delay capped at 15 s when one was given,
// else 500 ms doubling per retry, capped at 15 s, plus the jitter.
Duration BackoffDelay(int n, Duration retry_after, Duration jitter);

// The Retry-After header as a whole number of seconds; 0 when absent, not a non-negative
// integer (an HTTP date, say) or 0.
Duration ParseRetryAfter(std::string_view value);

}  // namespace penlark::provider
