// Test helper: the chat-completions client pointed at a fake model server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "tests/support/fake_model_server.h"

namespace penlark::testsupport {

// Model "m1" at srv's "/v1/"; key_env, when given, names the key variable (as a configured entry's
// api_key_env does, for error texts).
inline std::shared_ptr<provider::Provider> FakeOpenAI(const FakeModelServer& srv, const std::string& key_env = "") {
  provider::Config cfg{.Name = "ds", .BaseURL = srv.URL() + "/v1/", .Model = "m1", .APIKey = "sk-test", .Extra = {}};
  if (!key_env.empty()) cfg.Extra.emplace("api_key_env", key_env);
  auto p = provider::openai::New(cfg);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : nullptr;
}

}  // namespace penlark::testsupport
