// Test helpers: the npm peers under tests/e2e (installed by scripts/install-deps).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "plugin/plugin.h"
#include "tests/support/test_paths.h"

namespace penlark::plugin::testing {

inline std::string E2EDir() { return std::string(testsupport::kSourceDir) + "/tests/e2e"; }

// The path of a peer file below tests/e2e; a missing one fails the test (never skips it).
inline std::string Peer(const std::string& rel) {
  std::string p = E2EDir() + "/" + rel;
  EXPECT_TRUE(std::filesystem::exists(p)) << p << " is missing: run scripts/install-deps";
  EXPECT_TRUE(base::LookPath("node").has_value()) << "node is missing: run scripts/install-deps";
  return p;
}

// A stdio spec running a node script below tests/e2e.
inline Spec NodeSpec(const std::string& name, const std::string& rel, std::vector<std::string> args = {}) {
  Spec s;
  s.Name = name;
  s.Command = "node";
  s.Args.push_back(Peer(rel));
  s.Args.insert(s.Args.end(), args.begin(), args.end());
  return s;
}

inline Spec EverythingSpec(const std::string& name = "everything") {
  return NodeSpec(name, "node_modules/@modelcontextprotocol/server-everything/dist/index.js", {"stdio"});
}

// A node peer below tests/e2e with its standard output piped (it prints "port <n>").
inline base::Result<base::Process> StartPeer(const std::string& rel) {
  base::ProcessOptions opts;
  opts.Argv = {"node", Peer(rel)};
  opts.PipeStderr = false;
  return base::Process::Start(opts);
}

// A stdio spec running a shell script.
inline Spec ShellSpec(const std::string& name, const std::string& script) {
  Spec s;
  s.Name = name;
  s.Command = "/bin/sh";
  s.Args = {"-c", script};
  return s;
}

}  // namespace penlark::plugin::testing
