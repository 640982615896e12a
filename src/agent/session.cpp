/*
 * Implements the in-memory message list: Add and Replace take the lock exclusively, while
 * Snapshot, Size and HasContent share it, so readers run together and a write waits for them.
 * NewSession seeds a new list.
 */
#include "agent/session.h"

#include <algorithm>
#include <mutex>

namespace penlark::agent {

void Session::Add(provider::Message m) {
  std::unique_lock lock(mu_);
  messages_.push_back(std::move(m));
}

void Session::Replace(std::vector<provider::Message> msgs) {
  std::unique_lock lock(mu_);
  messages_ = std::move(msgs);
}

std::vector<provider::Message> Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return messages_;
}

size_t Session::Size() const {
  std::shared_lock lock(mu_);
  return messages_.size();
}

bool Session::HasContent() const {
  std::shared_lock lock(mu_);
  // A list holding only the system prompt counts as having no content.
  return std::any_of(messages_.begin(), messages_.end(),
                     [](const provider::Message& m) { return m.Role != provider::kRoleSystem; });
}

std::shared_ptr<Session> NewSession(const std::string& system_prompt) {
  auto s = std::make_shared<Session>();
  // An empty prompt adds no message, so the session starts with Size 0.
  if (!system_prompt.empty()) {
    provider::Message m;
    m.Role = std::string(provider::kRoleSystem);
    m.Content = system_prompt;
    s->Add(std::move(m));
  }
  return s;
}

}  // namespace penlark::agent
