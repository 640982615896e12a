// Test fixture: a private X server (Xvfb) with DISPLAY pointing at it, and xclip to offer data on
// its clipboard as another application would. Skips when Xvfb or xclip is missing.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/process.h"

namespace penlark::clipboard::testing {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    old_ = base::env::LookupEnv(name);
    if (value) {
      base::env::Setenv(name, *value);
    } else {
      base::env::Unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      base::env::Setenv(name_, *old_);
    } else {
      base::env::Unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private X server for the round trips. Xvfb picks a free display itself and writes its
// number to the descriptor given with -displayfd once it accepts connections. It runs under a
// small shell that waits for its standard input to close and then stops the server, so the
// server goes away with this test process however the process ends.
class XServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
      skip_ = "Xvfb is not installed";
      return;
    }
    base::ProcessOptions opts;
    opts.Argv = {"/bin/sh", "-c",
                 "Xvfb -displayfd 1 -nolisten tcp -screen 0 320x200x24 </dev/null 2>/dev/null & x=$!; "
                 "cat >/dev/null; kill $x; wait $x"};
    opts.PipeStdin = true;
    opts.PipeStderr = false;
    auto proc = base::Process::Start(opts);
    if (!proc) {
      skip_ = "Xvfb cannot start: " + proc.error().Message();
      return;
    }
    server_ = new base::Process(std::move(*proc));
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{server_->StdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t n = ::read(server_->StdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    if (number.find('\n') == std::string::npos) {
      skip_ = "Xvfb did not report a display";
      stopServer();
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  static void TearDownTestSuite() { stopServer(); }

  static void stopServer() {
    if (server_ == nullptr) return;
    server_->CloseStdin();  // the shell stops the server and exits
    (void)server_->Wait();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
    display_env_.emplace("DISPLAY", display_);
    wayland_env_.emplace("WAYLAND_DISPLAY", std::nullopt);
  }

  // Offers data on the clipboard under one type, as another application would.
  void offer(const std::string& type, const std::string& data) {
    base::ProcessOptions opts;
    opts.Argv = {"/bin/sh", "-c", "exec xclip -selection clipboard -t \"$0\" -in >/dev/null 2>&1", type};
    opts.PipeStdin = true;
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
    auto r = base::RunProcess(ctx, opts, data);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->ExitCode, 0);
  }

  static inline base::Process* server_ = nullptr;
  static inline std::string display_;
  static inline std::string skip_;
  std::optional<ScopedEnv> display_env_, wayland_env_;
};

}  // namespace penlark::clipboard::testing
