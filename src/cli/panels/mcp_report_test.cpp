#include "cli/panels/mcp_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render/textfit.h"
#include "cli/render/theme.h"

namespace penlark::cli {
namespace {

class McpReportTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUseColor(false); }
  void TearDown() override { SetUseColor(false); }
};

plugin::Prompt prompt(std::string server, std::string name, std::string desc = "") {
  plugin::Prompt p;
  p.Server = server;
  p.Name = "mcp__" + server + "__" + name;
  p.Raw = name;
  p.Description = desc;
  return p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST_F(McpReportTest, OnlyAFailure) {
  std::string got = RenderMCPStatus(80, {}, {}, {}, {{"docs", "stdio", "spawn failed:\n  no such\tfile\n"}});
  EXPECT_EQ(got, "MCP servers (0)\n    ! docs (stdio) spawn failed: no such file");
  got = RenderMCPStatus(80, {}, {}, {}, {{"docs", "", "x"}});
  EXPECT_EQ(got, "MCP servers (0)\n    ! docs (unknown) x");
}

TEST_F(McpReportTest, ServersGroupsAndOwnersNotConnected) {
  std::vector<plugin::ServerStatus> servers = {{"a", "stdio", 1, 0, 0, {}}, {"web", "http", 3, 1, 1, {}}};
  std::vector<plugin::Prompt> prompts = {prompt("z", "p"), prompt("web", "outline"), prompt("b", "q")};
  std::vector<plugin::Resource> resources = {{"web", "file:///a", "", "", ""},
                                             {"web", "file:///b", "", "", "text/plain"},
                                             {"web", "file:///c", "  Notes  ", "ignored", "text/md"},
                                             {"web", "file:///d", " ", " About ", ""}};
  std::string got = RenderMCPStatus(0, servers, prompts, resources, {});
  EXPECT_EQ(got,
            "MCP servers (2)\n"
            "    ✓ a (stdio)  1 tool · 0 prompts · 0 resources\n"
            "    ✓ web (http)  3 tools · 1 prompt · 4 resources\n"
            "      prompts\n"
            "      /mcp__web__outline\n"
            "      resources\n"
            "      @web:file:///a\n"
            "      @web:file:///b  text/plain\n"
            "      @web:file:///c  Notes [text/md]\n"
            "      @web:file:///d  About\n"
            "    ✓ b (unknown)  0 tools · 1 prompt · 0 resources\n"
            "      prompts\n"
            "      /mcp__b__q\n"
            "    ✓ z (unknown)  0 tools · 1 prompt · 0 resources\n"
            "      prompts\n"
            "      /mcp__z__p");
}

TEST_F(McpReportTest, ListsStopAtSix) {
  std::vector<plugin::Prompt> prompts;
  std::vector<plugin::Resource> resources;
  for (int i = 0; i < 8; ++i) prompts.push_back(prompt("s", "p" + std::to_string(i)));
  for (int i = 0; i < 7; ++i) resources.push_back({"s", "u" + std::to_string(i), "", "", ""});
  auto got = lines(RenderMCPStatus(80, {{"s", "stdio", 0, 8, 7, {}}}, prompts, resources, {}));
  ASSERT_EQ(got.size(), 1u + 1 + 1 + 6 + 1 + 1 + 6 + 1);
  EXPECT_EQ(got[8], "      /mcp__s__p5");
  EXPECT_EQ(got[9], "      +2 more prompts");
  EXPECT_EQ(got[17], "      +1 more resources");
}

// Item widths: the label and description share the room left after the six-column indent; below
// a room of 30 only the label is shown.
TEST_F(McpReportTest, ItemWidths) {
  const std::string label = "long_prompt_name_that_takes_room_x";  // "/mcp__s__" + this: 43 columns
  const std::string desc(60, 'd');
  struct Case {
    int Width;
    int LabelCols, DescCols;  // DescCols 0: no description shown
  };
  const Case cases[] = {
      {0, 35, 37},    // 80: room 74
      {30, 24, 0},    // room 24 < 30
      {40, 16, 16},   // room 34: label would be 15, raised to 16
      {60, 25, 27},   // room 54
      {120, 43, 40},  // room 114: label fits, description capped at 40
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Width);
    auto got =
        lines(RenderMCPStatus(c.Width, {{"s", "stdio", 0, 1, 0, {}}}, {prompt("s", label, desc)}, {}, {}));
    ASSERT_EQ(got.size(), 4u);
    const std::string& item = got[3];
    ASSERT_EQ(item.substr(0, 7), "      /");
    std::string rest = item.substr(6);
    size_t gap = rest.find("  ");
    if (c.DescCols == 0) {
      EXPECT_EQ(gap, std::string::npos);
      EXPECT_EQ(VisibleWidth(rest), c.LabelCols);
      continue;
    }
    ASSERT_NE(gap, std::string::npos);
    EXPECT_EQ(VisibleWidth(rest.substr(0, gap)), c.LabelCols);
    EXPECT_EQ(VisibleWidth(rest.substr(gap + 2)), c.DescCols);
  }
}

TEST_F(McpReportTest, NameAndMetaCuts) {
  struct Case {
    int Width;
    std::string Server, Failure;
  };
  // Server meta "(stdio)  3 tools · 0 prompts · 0 resources" is 42 columns; failure meta
  // "(stdio)  connection refused" is 27, and cutting it folds its blanks into one.
  const Case cases[] = {
      // At 30 the meta is cut at the row's end, like every row.
      {30, "    ✓ … (stdio)  3 tools · 0 …", "    ! … (stdio) connection…"},
      {60, "    ✓ server-nam… (stdio)  3 tools · 0 prompts · 0 resources",
       "    ! server-name-that-is-long (stdio) connection refused"},
      {120, "    ✓ server-name-that-is-long (stdio)  3 tools · 0 prompts · 0 resources",
       "    ! server-name-that-is-long (stdio) connection refused"},
  };
  const std::string name = "server-name-that-is-long";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Width);
    auto got = lines(RenderMCPStatus(c.Width, {{name, "stdio", 3, 0, 0, {}}}, {}, {},
                                     {{name, "stdio", "connection refused"}}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], c.Server);
    EXPECT_EQ(got[2], c.Failure);
  }
}

TEST_F(McpReportTest, OutsideTextCannotDriveTheTerminal) {
  std::string got = RenderMCPStatus(200, {{"ev\x1b[2Jil", "stdio", 0, 1, 0, {}}},
                                    {prompt("ev\x1b[2Jil", "p", "desc\x1b]0;title\x07")}, {},
                                    {{"bad\x9b", "stdio", "err\x1b[31m"}});
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  EXPECT_EQ(got.find('\x07'), std::string::npos) << got;
  EXPECT_NE(got.find("ev^[[2Jil"), std::string::npos) << got;
  EXPECT_NE(got.find("err^[[31m"), std::string::npos) << got;
}

TEST_F(McpReportTest, StatusTextOfAHost) {
  EXPECT_FALSE(MCPStatusDraw(nullptr).has_value());
  plugin::Host empty;
  EXPECT_FALSE(MCPStatusDraw(&empty).has_value());
}

TEST(DisplayURL, HidesCredentials) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"https://example.com/mcp", "https://example.com/mcp"},
      {"https://user:secret@example.com:8443/mcp", "https://example.com:8443/mcp"},
      {"https://tok@example.com", "https://example.com"},
      {"https://example.com/mcp?api_key=abc&x=1", "https://example.com/mcp?…"},
      {"https://example.com?k=v", "https://example.com?…"},
      {"https://example.com/cb#access_token=abc", "https://example.com/cb#…"},
      {"https://example.com/a?b=c#d", "https://example.com/a?…#…"},
      {"http://a@b@example.com/p", "http://example.com/p"},
      {"http://example.com/p@q", "http://example.com/p@q"},  // "@" in the path is not user information
      {"node server.js", "node server.js"},
      {"", ""},
      {"://x?y", "://x?y"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayURL(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace penlark::cli
