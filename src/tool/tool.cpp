/*
 * Implements the tool helpers, the per-session Registry, the process-wide built-in catalogue, MCP
 * name splitting and the context values. Registry pairs a name map with an insertion-order list
 * and a lazily filled cache of canonical schemas, all under one shared_mutex. The catalogue is a
 * function-local static map ordered by name. Grant, progress and notice callbacks travel in
 * base::Context under keys private to this file.
 */
#include "tool/tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "provider/schema_canonicalize.h"

namespace penlark::tool {

// A failed Preview is not reported: it simply yields nullopt, the same as a tool without previews
// or a binary change.
std::optional<diff::Change> PreviewChange(const std::shared_ptr<Tool>& t, std::string_view args) {
  if (t == nullptr || t->ReadOnly()) return std::nullopt;
  auto* p = dynamic_cast<Previewer*>(t.get());
  if (p == nullptr) return std::nullopt;
  auto change = p->Preview(args);
  if (!change || change->Binary) return std::nullopt;
  return std::move(*change);
}

std::optional<ReadPath> ReadPathOf(const Tool& t) {
  // The read-only check comes first, so a writer that also implements PathReader yields nullopt.
  if (!t.ReadOnly()) return std::nullopt;
  const auto* r = dynamic_cast<const PathReader*>(&t);
  if (r == nullptr) return std::nullopt;
  return r->ReadsFrom();
}

// ---- registry --------------------------------------------------------------------------------

void Registry::Add(std::shared_ptr<Tool> t) {
  std::unique_lock lk(mu_);
  std::string name = t->Name();
  // insert_or_assign keeps a replaced name's original slot in order_. Erasing its cached schema
  // makes Schemas recompute it from the new tool.
  auto [it, inserted] = tools_.insert_or_assign(name, std::move(t));
  if (inserted) order_.push_back(name);
  canon_.erase(name);
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second;
}

size_t Registry::Len() const {
  std::shared_lock lk(mu_);
  return order_.size();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lk(mu_);
  return order_;
}

size_t Registry::RemovePrefix(std::string_view prefix) {
  std::unique_lock lk(mu_);
  // stable_partition moves matching names to the end while keeping the rest in order. An empty
  // prefix matches every name. For example, [a, mcp__x__y, b] with "mcp__" becomes [a, b] and
  // returns 1.
  auto removed = std::stable_partition(order_.begin(), order_.end(),
                                       [&](const std::string& n) { return !n.starts_with(prefix); });
  size_t count = static_cast<size_t>(order_.end() - removed);
  for (auto it = removed; it != order_.end(); ++it) {
    tools_.erase(*it);
    canon_.erase(*it);
  }
  order_.erase(removed, order_.end());
  return count;
}

std::vector<provider::ToolSchema> Registry::Schemas() const {
  // Exclusive: the first call for a tool fills its canonical schema.
  std::unique_lock lk(mu_);
  std::vector<const std::string*> names;
  names.reserve(order_.size());
  for (const std::string& n : order_) names.push_back(&n);
  // Sorts pointers into order_ rather than copies; they stay valid because order_ cannot change
  // while the lock is held.
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::vector<provider::ToolSchema> out;
  out.reserve(names.size());
  for (const std::string* n : names) {
    auto it = tools_.find(*n);
    if (it == tools_.end()) continue;
    auto c = canon_.find(*n);
    // The canonical form is computed once per name, until Add replaces the tool or RemovePrefix
    // removes it.
    if (c == canon_.end()) c = canon_.emplace(*n, provider::CanonicalizeSchema(it->second->Schema())).first;
    out.push_back({it->second->Name(), it->second->Description(), c->second});
  }
  return out;
}

// ---- built-in catalogue ----------------------------------------------------------------------

namespace {

std::map<std::string, std::shared_ptr<Tool>, std::less<>>& catalogue() {
  // Built on first use, whichever module registers first. std::less<> lets find take a string_view
  // without building a string.
  static std::map<std::string, std::shared_ptr<Tool>, std::less<>> c;
  return c;
}

}  // namespace

void RegisterBuiltin(std::shared_ptr<Tool> t) {
  std::string name = t->Name();
  // A second tool under an existing name prints the name and aborts, so a duplicate can never
  // silently replace the first.
  if (!catalogue().emplace(name, std::move(t)).second) {
    std::fprintf(stderr, "tool: duplicate built-in %s\n", name.c_str());
    std::abort();
  }
}

std::vector<std::shared_ptr<Tool>> Builtins() {
  std::vector<std::shared_ptr<Tool>> out;
  out.reserve(catalogue().size());
  // Map iteration yields the entries in name order.
  for (const auto& [_, t] : catalogue()) out.push_back(t);
  return out;
}

std::shared_ptr<Tool> LookupBuiltin(std::string_view name) {
  auto it = catalogue().find(name);
  return it == catalogue().end() ? nullptr : it->second;
}

// ---- MCP names -------------------------------------------------------------------------------

std::optional<MCPName> SplitMCPName(std::string_view name) {
  if (!name.starts_with(kMCPPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kMCPPrefix.size());
  size_t sep = rest.find("__");
  // Rejects a missing separator, an empty server ("mcp____x") and an empty tool ("mcp__fs__").
  // Splitting at the first "__" lets the tool part contain "__": "mcp__a__b__c" gives {"a",
  // "b__c"}.
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
  return MCPName{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

// ---- the gate's grant ------------------------------------------------------------------------

namespace {
const base::ContextKey<Grant> kGrantKey;
}  // namespace

base::Context WithGrant(const base::Context& ctx, Grant grant) { return ctx.WithValue(kGrantKey, grant); }

Grant GrantFrom(const base::Context& ctx) {
  const Grant* g = ctx.Value(kGrantKey);
  // A context that never had a grant set counts as Approved.
  return g == nullptr ? Grant::Approved : *g;
}

// ---- progress and notices -------------------------------------------------------------------

namespace {
const base::ContextKey<ProgressFunc> kProgressKey;
const base::ContextKey<NoticeFunc> kNoticeKey;

// The callback ctx stores under key, when there is one and it is not null.
template <class Func>
std::optional<Func> callbackFrom(const base::Context& ctx, const base::ContextKey<Func>& key) {
  const Func* fn = ctx.Value(key);
  // A stored but empty std::function counts as absent, so callers can invoke the returned copy
  // without checking it again.
  if (fn == nullptr || !*fn) return std::nullopt;
  return *fn;
}
}  // namespace

base::Context WithProgress(const base::Context& ctx, ProgressFunc fn) {
  return ctx.WithValue(kProgressKey, std::move(fn));
}

std::optional<ProgressFunc> ProgressFrom(const base::Context& ctx) { return callbackFrom(ctx, kProgressKey); }

base::Context WithNotice(const base::Context& ctx, NoticeFunc fn) {
  return ctx.WithValue(kNoticeKey, std::move(fn));
}

std::optional<NoticeFunc> NoticeFrom(const base::Context& ctx) { return callbackFrom(ctx, kNoticeKey); }

}  // namespace penlark::tool
