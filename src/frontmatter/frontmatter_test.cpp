/*
 * Table test for Split: each case gives a text and the header map and body it must split into. The
 * cases cover lists, quotes, carriage returns, white space around markers and keys, full-width
 * spaces, and texts with no header.
 */
#include "frontmatter/frontmatter.h"

#include <gtest/gtest.h>

namespace penlark::frontmatter {
namespace {

// A case with no header expects the body to be the whole text, with carriage returns already
// folded into line feeds.
TEST(SplitTest, Cases) {
  struct Case {
    const char* Name;
    const char* Text;
    penlark::frontmatter::HeaderMap Header;
    const char* Body;
  } cases[] = {
      {"plain header",
       "---\nname: Editor\ndescription: Tightens prose\n---\nBody line\nmore\n",
       {{"name", "Editor"}, {"description", "Tightens prose"}},
       "Body line\nmore\n"},
      {"list of items",
       "---\ntools:\n- Read\n  - 'Write'\nmodel: fast\n---\nbody",
       {{"tools", "Read, Write"}, {"model", "fast"}},
       "body"},
      {"list ends at the first other line, which is read normally",
       "---\nTools:\n- Read\nName: x\n- stray\n---\n",
       {{"tools", "Read"}, {"name", "x"}},
       ""},
      {"quoted value with spaces around",
       "---\nName:  \"The Lantern Keeper\" \n---\nb",
       {{"name", "The Lantern Keeper"}},
       "b"},
      {"mixed and repeated quotes", "---\na: '\"x\"'\nb: \"it's\"\n---\n", {{"a", "x"}, {"b", "it's"}}, ""},
      {"no closing marker", "---\nname: x\nbody", {}, "---\nname: x\nbody"},
      {"first line is not a marker", "# Title\n---\nname: x\n---\n", {}, "# Title\n---\nname: x\n---\n"},
      {"carriage returns",
       "---\r\nname: a\r\n---\r\nline one\r\nline two\r\n",
       {{"name", "a"}},
       "line one\nline two\n"},
      {"carriage returns without a header", "one\r\ntwo", {}, "one\ntwo"},
      {"markers with white space around", "  ---  \nk: v\n\t---\nbody", {{"k", "v"}}, "body"},
      {"value keeps its later colons", "---\nurl: http://x:80/a\n---\n", {{"url", "http://x:80/a"}}, ""},
      {"inline list stored as written", "---\ntools: [Read, Write]\n---\n", {{"tools", "[Read, Write]"}}, ""},
      {"later key wins; lines without colon and empty values store nothing",
       "---\nname: a\njust text\nempty:\nquotes: ''\nname: b\n---\n",
       {{"name", "b"}},
       ""},
      {"key trimmed and lower-cased", "---\n  Allowed-Tools : Read\n---\n", {{"allowed-tools", "Read"}}, ""},
      {"full-width spaces are white space", "---\n名字:\u3000守灯人\u3000\n---\n", {{"名字", "守灯人"}}, ""},
      {"a list whose only item is blank stores nothing", "---\nname:\n - '' \n---\nb", {}, "b"},
      {"empty header", "---\n---\nbody", {}, "body"},
      {"empty text", "", {}, ""},
  };
  // Comparing whole maps also checks that keys with empty values, such as empty: and quotes: '',
  // are absent rather than stored as empty strings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto doc = Split(c.Text);
    EXPECT_EQ(doc.Header, c.Header);
    // The body starts on the line after the closing marker, so a trailing line feed in the text
    // stays at the end of the body.
    EXPECT_EQ(doc.Body, c.Body);
  }
}

}  // namespace
}  // namespace penlark::frontmatter
