// What the sandbox's tests share: running a program, reading a file, the words of an option list,
// and the fixtures of a temporary home (SandboxDirsTest) and of a real bubblewrap (BwrapTest).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "sandbox/sandbox.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"

namespace penlark::sandbox {

class SandboxDirsTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.Set("TMPDIR", std::nullopt);
  }
};

// The argument vector of a made invocation (a failed one fails the test).
inline std::vector<std::string> argv(const base::Result<Invocation>& inv) {
  EXPECT_TRUE(inv) << inv.error().Message();
  return inv ? inv->Argv : std::vector<std::string>{};
}

// Runs argv; the exit code, or -1 when it could not run.
inline int run(const std::vector<std::string>& argv) {
  base::ProcessOptions opts;
  opts.Argv = argv;
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto res = base::RunProcess(ctx, opts);
  return res ? res->ExitCode : -1;
}

inline std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv with env; the exit code (-1 when it could not run) and the output, both streams.
inline std::pair<int, std::string> runOut(const std::vector<std::string>& argv,
                                          std::optional<std::vector<std::string>> env = std::nullopt) {
  base::ProcessOptions opts;
  opts.Argv = argv;
  opts.Env = std::move(env);
  opts.NewSession = true;
  opts.StdinNull = true;
  opts.MergeStderr = true;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(300));
  auto res = base::RunProcess(ctx, opts);
  if (!res) return {-1, res.error().Message()};
  return {res->ExitCode, res->StdoutText};
}

// Runs a made invocation to its end through Invocation::Run, from dir: the exit code and the
// output (both streams); the set-up's error as the output with code -2, and -1 when it could not run.
inline std::pair<int, std::string> runMade(base::Result<Invocation> inv, const std::string& dir,
                                           CapsSeen* seen = nullptr) {
  if (!inv) return {-2, inv.error().Message()};
  RunSettings how{.Dir = dir, .Env = base::env::Environ(), .MergeStderr = true};
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  auto res = std::move(*inv).Run(ctx, std::move(how), seen);
  if (!res) return {-1, res.error().Message()};
  return {res->ExitCode, res->StdoutText};
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Whether the options hold this run of words, in this order and next to each other.
inline bool hasRun(const std::vector<std::string>& opts, const std::vector<std::string>& words) {
  return std::search(opts.begin(), opts.end(), words.begin(), words.end()) != opts.end();
}

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell script that tries each check in turn and prints "yes <name>" or "no <name>" for it.
inline std::string probes(const std::vector<std::pair<std::string, std::string>>& checks) {
  std::string s = "r() { if eval \"$1\" >/dev/null 2>&1; then echo \"yes $2\"; else echo \"no $2\"; fi; }\n";
  for (const auto& [name, line] : checks) s += "r " + shellQuoted(line) + " " + name + "\n";
  return s;
}

class BwrapTest : public SandboxDirsTest {
 protected:
  void SetUp() override {
    SandboxDirsTest::SetUp();
    if (!ProbeAvailable()) GTEST_SKIP() << "bubblewrap cannot run here";
    outside_ = testsupport::FolderOutsideTemp() + "/sandbox-outside-" + std::to_string(::getpid());
    std::filesystem::create_directories(outside_);
  }
  void TearDown() override {
    if (!outside_.empty()) std::filesystem::remove_all(outside_);
    SandboxDirsTest::TearDown();
  }
  base::Result<Invocation> invocation(const std::string& command, bool network = false,
                                      std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {path("proj")};
    Spec spec{"enforce", std::move(roots), network};
    return CommandWith(spec, ResolveShell(), command, true, *base::LookPath("bwrap"));
  }
  // The exit code of the command run in the sandbox; -2 when the sandbox refused it.
  int sandboxed(const std::string& command, bool network = false) {
    auto inv = invocation(command, network);
    return inv ? run(inv->Argv) : -2;
  }
  std::string outside_;
};

}  // namespace penlark::sandbox
