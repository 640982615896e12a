// The fixture of the assembly tests: a temporary home and project, the fake model server as the
// configured providers, and a sink that records every event.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "boot/boot.h"
#include "config/test_home.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/scoped_env.h"

namespace penlark::boot::testing {

// Every event, kept for the test to read.
class Recorder : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    if (e.Kind == event::Kind::ApprovalRequest && OnApproval) OnApproval(e.Approval);
  }
  std::vector<std::string> ApprovedTools() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.Kind == event::Kind::ApprovalRequest) out.push_back(e.Approval.Tool);
    }
    return out;
  }
  // Answers approval requests as they are shown (set before the turn starts).
  std::function<void(const event::Approval&)> OnApproval;
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.Kind == event::Kind::Notice) out.push_back(e.Text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
};

class BuildTest : public config::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.Set("PL_BOOT_KEY", "sk-test");
    env_.Set("PL_BOOT_OTHER_KEY", "sk-other");
  }

  // The user's configuration: the fake server as provider "fake" (model m1) and as "other"
  // (model m2), the [codegraph] section (switched off unless given), then extra.
  void writeUser(const std::string& extra = "", const std::string& codegraph = "enabled = false\n") const {
    write(userFile(), base::Sprintf(R"(default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "%s/v1/"
model = "m1"
api_key_env = "PL_BOOT_KEY"

[[providers]]
name = "other"
kind = "openai"
base_url = "%s/v1/"
model = "m2"
api_key_env = "PL_BOOT_OTHER_KEY"

[codegraph]
%s%s)",
                                    srv_.URL(), srv_.URL(), codegraph, extra));
  }

  Options options() {
    Options o;
    o.Sink = rec_;
    o.Stderr = &warnings_;
    o.WorkspaceRoot = project_;
    return o;
  }

  // Build with options(), approvals answered "allow" as they are shown.
  std::shared_ptr<control::Controller> buildApproving() {
    auto built = Build(base::Context::Background(), options());
    EXPECT_TRUE(built) << built.error().Message();
    if (!built) return nullptr;
    std::weak_ptr<control::Controller> weak = *built;
    rec_->OnApproval = [weak](const event::Approval& a) {
      if (auto ctl = weak.lock()) ctl->Approve(a.ID, true, false, false);
    };
    return *built;
  }

  testsupport::ScopedEnv env_;
  testsupport::FakeModelServer srv_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::ostringstream warnings_;
};

}  // namespace penlark::boot::testing
