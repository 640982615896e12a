/*
 * Turns one model request into at most kMaxRetries + 1 sends. SendWithRetry builds a fresh request
 * for each send, sorts each outcome into success, final failure or retryable failure, and waits
 * between sends for a delay from BackoffDelay. That delay prefers a server's Retry-After, read by
 * ParseRetryAfter, over exponential back-off plus jitter. Waiting and jitter come from a
 * RetryClock in the Context when one is set, else from base::Sleep and a per-thread random draw; a
 * RetryNotify in the Context hears of each retry before its wait.
 */
#include "provider/retry.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "provider/provider.h"

namespace penlark::provider {

namespace {

using namespace std::chrono_literals;

constexpr Duration kFirstBackoff = 500ms;
constexpr Duration kBackoffCap = 15s;
constexpr Duration kRetryAfterCap = 15s;
constexpr size_t kDiscardLimit = 64 * 1024;

const base::ContextKey<RetryNotify> kNotifyKey;
const base::ContextKey<RetryClock> kClockKey;

// Each thread seeds its own engine once, so concurrent senders share no generator state; the draw
// is uniform over 0 to 249 ms inclusive.
Duration randomJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> ms(0, 249);
  return std::chrono::milliseconds(ms(rng));
}

using base::strings::TrimSpace;

}  // namespace

base::Context WithRetryNotify(const base::Context& ctx, RetryNotify fn) {
  return ctx.WithValue(kNotifyKey, std::move(fn));
}

base::Context WithRetryClock(const base::Context& ctx, RetryClock clock) {
  return ctx.WithValue(kClockKey, std::move(clock));
}

std::string RetryText(const RetryInfo& info) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(info.Delay).count();
  // Rounds to the nearest 100 ms, halves up: 637 ms gives (637 + 50) / 100 * 100 = 600 ms, and
  // 15249 ms gives 15200 ms, printed as 15.2s.
  const Duration wait = std::chrono::milliseconds((ms + 50) / 100 * 100);
  std::string text = base::Sprintf("retrying the model request (%d/%d) in %v", info.Attempt, info.Max, wait);
  if (info.Err) text += ": " + info.Err->Message();
  return text;
}

bool RetryableStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool IsConnReset(const base::Error* err) {
  if (err == nullptr) return false;
  // Tested first, so a cancellation or deadline wins over any end-of-stream or transport error
  // that also lies in the chain.
  if (err->Is(base::ErrCanceled) || err->Is(base::ErrDeadlineExceeded)) return false;
  if (err->Is(base::ErrEOF) || err->Is(base::ErrUnexpectedEOF)) return true;
  if (const auto* net = err->As<netclient::NetError>()) return !net->Permanent;
  // Errors made from errno carry the system's text for the two connection failures.
  static const std::string kReset = std::strerror(ECONNRESET);
  static const std::string kAborted = std::strerror(ECONNABORTED);
  // Each link of the cause chain is tested, so a match on any of them counts.
  for (const base::Error* e = err; e != nullptr; e = e->Cause()) {
    const std::string& m = e->Message();
    if (m.ends_with(kReset) || m.ends_with(kAborted) || m.ends_with("use of closed network connection")) {
      return true;
    }
  }
  return false;
}

Duration BackoffDelay(int n, Duration retry_after, Duration jitter) {
  // A positive Retry-After replaces the back-off and gets no jitter; the zero that ParseRetryAfter
  // returns for an absent or unreadable header falls through to the back-off.
  if (retry_after > Duration::zero()) return std::min(retry_after, kRetryAfterCap);
  Duration d = kBackoffCap;
  // Doubling from 500 ms: n=1 gives 500 ms, n=5 gives 8 s, and n=6 would give 16 s, so it is cut
  // to 15 s. An n outside 1..6 takes the cap directly, which also keeps the shift small.
  if (n >= 1 && n <= 6) d = std::min(kFirstBackoff * (int64_t{1} << (n - 1)), kBackoffCap);
  return d + jitter;
}

Duration ParseRetryAfter(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return Duration::zero();
  int64_t secs = 0;
  for (char c : v) {
    // A sign, dot or letter anywhere makes the whole value zero, so fractions and dates are
    // ignored rather than partly read.
    if (c < '0' || c > '9') return Duration::zero();
    // Saturates far above the cap, so a huge value cannot overflow.
    secs = std::min<int64_t>(secs * 10 + (c - '0'), 1'000'000'000);
  }
  return std::chrono::seconds(secs);
}

base::Result<std::unique_ptr<netclient::Response>> SendWithRetry(const base::Context& ctx,
                                                                 const netclient::HTTPClient& client,
                                                                 std::string_view name,
                                                                 std::string_view key_env,
                                                                 const BuildRequest& build) {
  const RetryNotify* notify = ctx.Value(kNotifyKey);
  const RetryClock* clock = ctx.Value(kClockKey);
  std::optional<base::Error> last;
  Duration retry_after = Duration::zero();

  // Attempt 0 is the first send and gets no wait; attempts 1 to kMaxRetries are the retries.
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) {
      Duration jitter = clock != nullptr && clock->Jitter ? clock->Jitter() : randomJitter();
      Duration delay = BackoffDelay(attempt, retry_after, jitter);
      // The notice goes out before the wait and carries the previous failure; a callback that
      // cancels ctx is caught by the sleep or by the check after it.
      if (notify != nullptr && *notify) (*notify)(RetryInfo{attempt, kMaxRetries, delay, last});
      base::Status slept =
          clock != nullptr && clock->Sleep ? clock->Sleep(ctx, delay) : base::Sleep(ctx, delay);
      // Either way the Context's error comes back unwrapped, and no further request is built.
      if (!slept) return base::Fail(slept.error());
      if (auto e = ctx.Err()) return base::Fail(*e);
    }

    // build runs again on every attempt, so each send gets a request of its own.
    auto req = build(ctx);
    if (!req) return base::Fail(base::Errorf("%s: build request: %w", name, req.error()));

    auto resp = client.Do(ctx, *req);
    if (!resp) {
      base::Error err = base::Errorf("%s: request failed: %w", name, resp.error());
      // A cancellation, and a failure no later try can mend (a URL that does not parse, a
      // service that does not answer in HTTP), end the call at once.
      if (resp.error().Is(base::ErrCanceled) || resp.error().Is(base::ErrDeadlineExceeded) ||
          netclient::IsPermanent(resp.error())) {
        return base::Fail(err);
      }
      last = err;
      // A transport failure carries no header, so a Retry-After from an earlier reply must not
      // steer the next wait.
      retry_after = Duration::zero();
      continue;
    }
    if ((*resp)->Status == 200) return std::move(*resp);

    int status = (*resp)->Status;
    // The body and the Retry-After header are taken before Close; a failed read leaves the body
    // empty and skips the extra read.
    auto kept = (*resp)->ReadAll(kMaxErrorBody);
    std::string body = kept ? *kept : std::string();
    retry_after = ParseRetryAfter((*resp)->Header.Get("Retry-After"));
    if (kept) (void)(*resp)->ReadAll(kDiscardLimit);
    (*resp)->Close();
    resp->reset();

    // Tested before RetryableStatus, so 401 and 403 end the call even after earlier tries were
    // retried.
    if (status == 401 || status == 403) return base::Fail(MakeAuthError(name, key_env, status));
    base::Error api = MakeAPIError(name, status, body);
    if (!RetryableStatus(status)) return base::Fail(api);
    last = api;
  }
  // Reached only when every send failed in a retryable way, and each of those set last, so it
  // holds the final failure.
  return base::Fail(*last);
}

}  // namespace penlark::provider
