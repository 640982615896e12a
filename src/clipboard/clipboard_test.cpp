/*
 * Checks the clipboard's error paths by changing PATH, DISPLAY and WAYLAND_DISPLAY with ScopedEnv,
 * and its text and image round trips against the private X server of XServerTest. The plain tests
 * need no tools at all; the fixture tests skip when Xvfb or xclip is missing. Every fixture test
 * sets DISPLAY to that server and unsets WAYLAND_DISPLAY, so findTool picks xclip unless a test
 * narrows PATH further.
 */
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
#include "clipboard/xserver_test.h"
#include "tests/support/test_paths.h"

namespace penlark::clipboard {
namespace {

using testing::ScopedEnv;
using XClipboardTest = testing::XServerTest;

// With both displays set but an empty PATH, findTool finds nothing, and the hint it gives names
// xclip as well as wl-clipboard. All three calls go through findTool, so each fails with the same
// sentinel.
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
  // Executable scripts that print "project", placed under bin/ and in the project root, which are
  // exactly where the relative entries below would point.
  for (const char* name : {"bin/xclip", "bin/xsel", "xclip", "xsel", "bin/wl-paste", "bin/wl-copy"}) {
    const auto file = project / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\necho project\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  const auto old_cwd = std::filesystem::current_path();
  // The working directory becomes the project, so "bin" and "." would resolve to the fake tools.
  std::filesystem::current_path(project);
  {
    // "bin" and "." are relative entries, and the trailing "::" adds empty ones.
    ScopedEnv path("PATH", std::string("bin:.::"));
    ScopedEnv display("DISPLAY", std::string(":0"));
    ScopedEnv wayland("WAYLAND_DISPLAY", std::string("wayland-0"));
    base::Context ctx;
    auto text = ReadText(ctx);
    // The streamed text is built only when the assertion fails, that is, when a read succeeded and
    // *text holds what it returned.
    ASSERT_FALSE(text) << "ran " << *text;
    EXPECT_TRUE(text.error().Is(ErrUnavailable)) << text.error().Message();
  }
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(project);
}

TEST(Clipboard, ClearErrorWithoutADisplay) {
  // nullopt unsets both variables, and the message must name DISPLAY.
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto text = ReadText(base::Context());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrUnavailable));
  EXPECT_NE(text.error().Message().find("DISPLAY"), std::string::npos) << text.error().Message();
}

TEST_F(XClipboardTest, TextRoundTrip) {
  base::Context ctx;
  // Covers plain text, multi-byte text with a newline, quotes and $HOME, which the shell must pass
  // through unexpanded, and the empty string.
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
    // offer makes xclip own the clipboard under just this type, and ReadImage must then find it in
    // the TARGETS list.
    offer(c.Type, c.Data);
    // xclip may take the selection a moment after it returns: poll until the new type shows.
    auto img = ReadImage(base::Context());
    // Retries up to 100 times, 20 ms apart (about 2 s), until the image reads back with the
    // expected type.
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
  // Removes the directory on any exit from the test, including a failed ASSERT.
  struct Cleanup {
    std::filesystem::path Dir;
    ~Cleanup() { std::filesystem::remove_all(Dir); }
  } cleanup{dir};
  std::filesystem::create_symlink("/usr/bin/xsel", dir / "xsel");
  {
    // With only the symlink on PATH, findTool finds no xclip and picks xsel.
    ScopedEnv path("PATH", dir.string());
    ASSERT_TRUE(WriteText(base::Context(), "via xsel"));
    auto got = ReadText(base::Context());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "via xsel");
    // The xsel path fails before any tool runs, because xsel reads text only.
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
  // The TARGETS list offers no image type, so ReadImage reports ErrNoImage rather than an empty
  // image.
  auto img = ReadImage(base::Context());
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().Is(ErrNoImage)) << img.error().Message();
}

}  // namespace
}  // namespace penlark::clipboard
