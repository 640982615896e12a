/*
 * Implements the plain renderer and keeps CallInfo in a context under a key that only these two
 * functions reach.
 */
#include "agent/interfaces.h"

#include <utility>

#include "base/strings.h"

namespace penlark::agent {

namespace {

const base::ContextKey<CallInfo> kCallInfoKey;

}  // namespace

std::string PlainRenderer::Render(std::string_view markdown) {
  if (base::strings::TrimSpace(markdown).empty()) return {};
  std::string out(markdown);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

base::Context WithCallContext(const base::Context& ctx, CallInfo info) {
  return ctx.WithValue(kCallInfoKey, std::move(info));
}

std::optional<CallInfo> CallContext(const base::Context& ctx) {
  if (const CallInfo* v = ctx.Value(kCallInfoKey)) return *v;
  return std::nullopt;
}

}  // namespace penlark::agent
