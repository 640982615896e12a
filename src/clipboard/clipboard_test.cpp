#include "clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "tests/support/test_paths.h"

namespace penlark::clipboard {
namespace {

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

TEST(Clipboard, ClearErrorWithoutAnyTool) {
  ScopedEnv path("PATH", std::string(""));
  ScopedEnv display("DISPLAY", std::string(":0"));
  ScopedEnv wayland("WAYLAND_DISPLAY", std::string("wayland-0"));
  base::Context ctx;
  auto text = ReadText(ctx);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrUnavailable)) << text.error().Message();
  EXPECT_NE(text.error().Message().find("xclip"), std::string::npos) << text.error().Message();
  auto write = WriteText(ctx, "x");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(ErrUnavailable));
  auto image = ReadImage(ctx);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().Is(ErrUnavailable));
}

// The clipboard tools are found through the absolute PATH entries only: a PATH holding "bin",
// "." or an empty entry never runs a project's own bin/xclip or ./xclip.
TEST(Clipboard, RelativePathEntriesAreNeverSearched) {
  char tmpl[] = "/tmp/penlark-clip-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path project = tmpl;
  for (const char* name : {"bin/xclip", "bin/xsel", "xclip", "xsel", "bin/wl-paste", "bin/wl-copy"}) {
    const auto file = project / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\necho project\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(project);
  {
    ScopedEnv path("PATH", std::string("bin:.::"));
    ScopedEnv display("DISPLAY", std::string(":0"));
    ScopedEnv wayland("WAYLAND_DISPLAY", std::string("wayland-0"));
    base::Context ctx;
    auto text = ReadText(ctx);
    ASSERT_FALSE(text) << "ran " << *text;
    EXPECT_TRUE(text.error().Is(ErrUnavailable)) << text.error().Message();
  }
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(project);
}

TEST(Clipboard, ClearErrorWithoutADisplay) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto text = ReadText(base::Context());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrUnavailable));
  EXPECT_NE(text.error().Message().find("DISPLAY"), std::string::npos) << text.error().Message();
}

// A private X server for the round trips. Xvfb picks a free display itself and writes its
// number to the descriptor given with -displayfd once it accepts connections. It runs under a
// small shell that waits for its standard input to close and then stops the server, so the
// server goes away with this test process however the process ends.
class XClipboardTest : public ::testing::Test {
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

TEST_F(XClipboardTest, TextRoundTrip) {
  base::Context ctx;
  for (std::string text : {"hello clipboard", "多行\ntext with \"quotes\" and $HOME\n", ""}) {
    ASSERT_TRUE(WriteText(ctx, text));
    auto got = ReadText(ctx);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, text);
  }
}

TEST_F(XClipboardTest, ImageRoundTrip) {
  auto png = base::fs::ReadFile(std::string(PENLARK_TESTDATA_DIR) + "/pixels.png");
  ASSERT_TRUE(png) << png.error().Message();
  // The bytes pass through unchanged, so a JPEG signature stands in for a whole JPEG.
  const std::string jpeg =
      std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string("\x00\xff\xd9", 3);
  struct Case {
    const char* Type;
    std::string Data;
  };
  for (const Case& c : {Case{"image/png", *png}, Case{"image/jpeg", jpeg}}) {
    offer(c.Type, c.Data);
    // xclip may take the selection a moment after it returns: poll until the new type shows.
    auto img = ReadImage(base::Context());
    for (int i = 0; i < 100 && !(img && img->Mime == c.Type); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      img = ReadImage(base::Context());
    }
    ASSERT_TRUE(img) << c.Type << ": " << img.error().Message();
    EXPECT_EQ(img->Mime, c.Type);
    EXPECT_EQ(img->Data, c.Data) << c.Type;
  }
}

TEST_F(XClipboardTest, XselWhenXclipIsMissing) {
  if (std::system("command -v xsel >/dev/null 2>&1") != 0) GTEST_SKIP() << "xsel is not installed";
  // A PATH that offers xsel and nothing else.
  auto dir = std::filesystem::temp_directory_path() / ("clipboard-xsel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path Dir;
    ~Cleanup() { std::filesystem::remove_all(Dir); }
  } cleanup{dir};
  std::filesystem::create_symlink("/usr/bin/xsel", dir / "xsel");
  {
    ScopedEnv path("PATH", dir.string());
    ASSERT_TRUE(WriteText(base::Context(), "via xsel"));
    auto got = ReadText(base::Context());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "via xsel");
    auto img = ReadImage(base::Context());
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().Is(ErrUnavailable)) << img.error().Message();
  }
  // It went to the real clipboard: xclip reads the same text.
  auto got = ReadText(base::Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "via xsel");
}

TEST_F(XClipboardTest, TextIsNoImage) {
  ASSERT_TRUE(WriteText(base::Context(), "just words"));
  auto img = ReadImage(base::Context());
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().Is(ErrNoImage)) << img.error().Message();
}

}  // namespace
}  // namespace penlark::clipboard
