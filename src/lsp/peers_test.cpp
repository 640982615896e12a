// The manager against real language servers: clangd from the system, pyright and
// bash-language-server pinned in tests/e2e. Each is started through a configured server row, with
// HOME and the workspace in temporary folders. A missing server fails its test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace penlark::lsp {
namespace {

using base::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What /proc tells of each process: its command name, state, parent and session.
struct ProcInfo {
  pid_t Pid = 0;
  std::string Comm;
  std::string State;
  long Parent = 0;
  long Session = 0;
};

std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    ProcInfo p;
    p.Pid = static_cast<pid_t>(std::stol(name));
    p.Comm = stat.substr(open + 1, close - open - 1);
    long pgrp = 0;
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.State >> p.Parent >> pgrp >> p.Session;
    out.push_back(std::move(p));
  }
  return out;
}

// The live processes of session sid.
std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& p : processes()) {
    if (p.Session == sid && p.State != "Z") out.push_back(p.Pid);
  }
  return out;
}

// Children of this process whose command name begins with comm (a server may rename its thread).
std::vector<pid_t> childrenNamed(const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& p : processes()) {
    if (p.Parent == ::getpid() && p.Comm.starts_with(comm)) out.push_back(p.Pid);
  }
  return out;
}

class PeersTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(path("home"));
    std::filesystem::create_directories(path("ws"));
    root_ = path("ws");
  }

  // The configured row of key: command as given, HOME and caches in the temporary folder.
  std::shared_ptr<Manager> manager(const std::string& key, const std::string& command) {
    config::LSPConfig cfg;
    auto& row = cfg.Servers[key];
    row.Command = command;
    row.Env = {{"HOME", path("home")}, {"XDG_CACHE_HOME", path("home/.cache")}};
    return std::make_shared<Manager>(root_, OverlaySpecs(DefaultSpecs(), cfg));
  }

  // The absolute path of an npm peer, or a test failure naming how to install it.
  std::string npmPeer(const std::string& name) {
    const std::string p = std::string(testsupport::kSourceDir) + "/tests/e2e/node_modules/.bin/" + name;
    if (::access(p.c_str(), X_OK) != 0) {
      ADD_FAILURE() << name << " is missing: run scripts/install-deps (it runs npm ci in tests/e2e)";
      return "";
    }
    return p;
  }

  std::string call(const std::shared_ptr<Manager>& m, const std::string& name, const std::string& args) {
    for (const auto& t : Tools(m)) {
      if (t->Name() != name) continue;
      auto [ctx, cancel] = Context::Background().WithTimeout(120s);
      auto r = t->Execute(ctx, args);
      cancel();
      return r.Err ? "error: " + r.Err->Message() : r.Output;
    }
    return "no tool " + name;
  }

  // Calls until the answer satisfies ok (a server may answer before its index is ready), at most
  // a bounded time; the last answer.
  std::string callUntil(const std::shared_ptr<Manager>& m, const std::string& name, const std::string& args,
                        const std::function<bool(const std::string&)>& ok) {
    std::string got;
    for (auto until = Clock::now() + 90s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
      got = call(m, name, args);
      if (ok(got)) break;
    }
    return got;
  }

  std::string root_;
};

TEST_F(PeersTest, Clangd) {
  const auto clangd = base::LookPath("clangd");
  ASSERT_TRUE(clangd) << "clangd is missing: run scripts/install-deps";
  write("ws/compile_flags.txt", "-std=c++17\n");
  write("ws/main.cpp",
        "int add(int a, int b) { return a + b; }\n"
        "int twice(int x) { return add(x, x); }\n"
        "int main() { return twice(add(1, 2)); }\n");
  auto m = manager("cpp", *clangd);
  const std::string def = R"({"file":"main.cpp","line":3,"symbol":"add"})";
  EXPECT_EQ(call(m, "lsp_definition", def), "1 definition(s):\nmain.cpp:1  int add(int a, int b) { return a + b; }");
  EXPECT_EQ(call(m, "lsp_references", R"({"file":"main.cpp","line":1,"symbol":"add"})"),
            "3 reference(s):\n"
            "main.cpp:1  int add(int a, int b) { return a + b; }\n"
            "main.cpp:2  int twice(int x) { return add(x, x); }\n"
            "main.cpp:3  int main() { return twice(add(1, 2)); }");
  const std::string hover = call(m, "lsp_hover", def);
  EXPECT_NE(hover.find("int add(int a, int b)"), std::string::npos) << hover;
  EXPECT_EQ(call(m, "lsp_diagnostics", R"({"file":"main.cpp"})"), "no diagnostics for main.cpp");

  // An edit: the next diagnostics are those of the new text (didChange with version 2).
  write("ws/main.cpp",
        "int add(int a, int b) { return a + b; }\n"
        "int main() { return undeclared; }\n");
  EXPECT_EQ(call(m, "lsp_diagnostics", R"({"file":"main.cpp"})"),
            "1 diagnostic(s) in main.cpp:\n2:21 error [clang] Use of undeclared identifier 'undeclared'");

  const auto servers = childrenNamed("clangd");
  ASSERT_EQ(servers.size(), 1u);
  m->Close();
  // The server and anything in its session are gone.
  std::vector<pid_t> left = sessionMembers(servers[0]);
  for (auto until = Clock::now() + 20s; !left.empty() && Clock::now() < until; left = sessionMembers(servers[0])) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(childrenNamed("clangd").empty());
}

TEST_F(PeersTest, Pyright) {
  const std::string server = npmPeer("pyright-langserver");
  ASSERT_FALSE(server.empty());
  write("ws/app.py",
        "def greet(name: str) -> str:\n"
        "    return \"hi \" + name\n"
        "\n"
        "count: int = greet(\"a\")\n");
  auto m = manager("python", server);
  const std::string hover = callUntil(m, "lsp_hover", R"({"file":"app.py","line":1,"symbol":"greet"})",
                                      [](const std::string& s) { return s.find("greet") != std::string::npos; });
  EXPECT_NE(hover.find("def greet(name: str) -> str"), std::string::npos) << hover;
  const std::string diags = callUntil(m, "lsp_diagnostics", R"({"file":"app.py"})",
                                      [](const std::string& s) { return s.starts_with("1 diagnostic"); });
  EXPECT_TRUE(diags.starts_with("1 diagnostic(s) in app.py:\n4:14 error ")) << diags;
  m->Close();
}

TEST_F(PeersTest, BashLanguageServer) {
  const std::string server = npmPeer("bash-language-server");
  ASSERT_FALSE(server.empty());
  write("ws/run.sh",
        "#!/bin/bash\n"
        "# Says hello.\n"
        "hello() {\n"
        "  echo hello\n"
        "}\n"
        "hello\n"
        "echo $undefined_var\n");
  auto m = manager("bash", server);
  const std::string hover = callUntil(m, "lsp_hover", R"({"file":"run.sh","line":6,"symbol":"hello"})",
                                      [](const std::string& s) { return s.find("Says hello") != std::string::npos; });
  EXPECT_NE(hover.find("Says hello"), std::string::npos) << hover;
  const std::string diags = callUntil(m, "lsp_diagnostics", R"({"file":"run.sh"})",
                                      [](const std::string& s) { return s.find("diagnostic(s)") != std::string::npos; });
  EXPECT_NE(diags.find("7:6 "), std::string::npos) << diags;
  m->Close();
}

}  // namespace
}  // namespace penlark::lsp
