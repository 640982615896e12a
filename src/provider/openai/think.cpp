/*
 * Splits content deltas into reasoning and text with three states: undecided until the first
 * non-space bytes show whether the content opens with <think>, inside the block until </think>,
 * then plain text for the rest. pending_ holds only what cannot be decided yet, and Flush releases
 * it.
 */
#include "provider/openai/think.h"

namespace penlark::provider::openai {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

std::string_view trimLeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

}  // namespace

ThinkSplitter::Parts ThinkSplitter::scanClose(Parts out) {
  size_t at = pending_.find(kClose);
  if (at != std::string::npos) {
    out.Reasoning += pending_.substr(0, at);
    out.Text += trimLeadingSpace(std::string_view(pending_).substr(at + kClose.size()));
    pending_.clear();
    state_ = 2;
    return out;
  }
  // Keep back the longest end that could begin the closing tag.
  size_t keep = 0;
  // Example: pending "ning</th" ends in "</th", a 4-byte start of the closing tag, so "ning" goes
  // out as reasoning and "</th" is kept.
  for (size_t n = std::min<size_t>(kClose.size() - 1, pending_.size()); n > 0; --n) {
    if (std::string_view(pending_).substr(pending_.size() - n) == kClose.substr(0, n)) {
      keep = n;
      break;
    }
  }
  out.Reasoning += pending_.substr(0, pending_.size() - keep);
  pending_.erase(0, pending_.size() - keep);
  return out;
}

ThinkSplitter::Parts ThinkSplitter::Feed(std::string_view delta) {
  Parts out;
  if (state_ == 2) {
    out.Text = std::string(delta);
    return out;
  }
  pending_ += delta;
  if (state_ == 1) return scanClose(std::move(out));
  std::string_view t = trimLeadingSpace(pending_);
  // Too few non-space bytes to compare: wait while they could still become the tag, as "  <thi"
  // could, else everything pending, leading space included, is text.
  if (t.size() < kOpen.size()) {
    if (t.empty() || kOpen.starts_with(t)) return out;
    state_ = 2;
    out.Text = std::move(pending_);
    pending_.clear();
    return out;
  }
  if (t.starts_with(kOpen)) {
    state_ = 1;
    pending_ = std::string(t.substr(kOpen.size()));
    return scanClose(std::move(out));
  }
  state_ = 2;
  out.Text = std::move(pending_);
  pending_.clear();
  return out;
}

ThinkSplitter::Parts ThinkSplitter::Flush() {
  Parts out;
  if (pending_.empty()) return out;
  if (state_ == 1) {
    out.Reasoning = std::move(pending_);
  } else {
    out.Text = std::move(pending_);
  }
  pending_.clear();
  return out;
}

}  // namespace penlark::provider::openai
