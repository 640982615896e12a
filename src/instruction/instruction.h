// Project verification checks: shell commands that a project's instruction files list under a
// "penlark host checks" heading, which the agent must see run after the latest write, and the
// context plumbing that hands them to the tools of a turn.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace penlark::instruction {

// One verification command and where it was named.
struct VerifyCheck {
  std::string Command{};
  std::string SourcePath{};  // the document that named it
  int64_t Line = 0;          // 1-based line in that document

  bool operator==(const VerifyCheck&) const = default;
};

// The parts of a loaded instruction document that the checks are read from.
struct Document {
  std::string_view Path;
  std::string_view Body;
};

// Collects the checks of the documents, in document order then line order. A command named
// more than once (in one document or several) is reported once, where it was first named.
std::vector<VerifyCheck> ExtractHostChecks(std::span<const Document> docs);

// The same for any list of documents with Path and Body fields (such as the loaded memory
// documents), without this module depending on where they come from.
template <std::ranges::input_range Docs>
requires requires(const std::ranges::range_value_t<Docs>& d) {
  { d.Path } -> std::convertible_to<std::string_view>;
  { d.Body } -> std::convertible_to<std::string_view>;
}
std::vector<VerifyCheck> ExtractHostChecks(const Docs& docs) {
  std::vector<Document> views;
  for (const auto& d : docs) views.push_back(Document{d.Path, d.Body});
  return ExtractHostChecks(std::span<const Document>(views));
}

// A context that carries the checks (a copy of them).
base::Context WithChecks(const base::Context& ctx, std::vector<VerifyCheck> checks);

// A copy of the checks the context carries; empty when it carries none. Each caller gets its
// own copy, so no tool can change what later tools see.
std::vector<VerifyCheck> FromContext(const base::Context& ctx);

}  // namespace penlark::instruction
