/*
 * Table-driven tests for the TeX helpers declared in tex.h: LatexToUnicode conversions,
 * FindMathSpan detection of dollar spans, and NormalizeMath delimiter rewriting. Each test fills
 * an array of inputs and expected results, checks every row, and streams the input as the failure
 * message so a failing row can be identified.
 */
#include "cli/render/tex.h"

#include <gtest/gtest.h>

#include <string>

namespace penlark::cli {
namespace {

// Rows pin fallbacks as well as successes: a script containing any character without a Unicode
// superscript or subscript form is kept with ^ or _ and parenthesised if grouped (e^{i\pi} gives
// e^(iπ)), empty or missing arguments vanish, and an unknown command such as \mathfrak only loses
// its backslash and braces.
TEST(TexTest, Conversions) {
  struct Case {
    std::string Tex, Want;
  };
  const Case cases[] = {
      {"x^2", "x²"},
      {"x^{10}", "x¹⁰"},
      {"10^{-3}", "10⁻³"},
      {"x_i", "xᵢ"},
      {"x_{ij}", "xᵢⱼ"},
      {"e^{i\\pi}", "e^(iπ)"},
      {"x^\\alpha", "x^α"},
      {"a_b", "a_b"},
      {"x^q", "x^q"},
      {"x^{}", "x"},
      {"x^", "x"},
      {"\\frac{1}{2}", "1/2"},
      {"\\frac12", "1/2"},
      {"\\frac{a+b}{2}", "(a+b)/2"},
      {"\\frac{1}", "1/"},
      {"\\sqrt{2}", "√2"},
      {"\\sqrt{x+1}", "√(x+1)"},
      {"\\sqrt[3]{x}", "∛x"},
      {"\\sqrt[4]{x}", "∜x"},
      {"\\sqrt[n]{x}", "ⁿ√x"},
      {"\\sqrt[q]{x}", "^q√x"},
      {"\\hat{x}", "x\u0302"},
      {"\\vec{AB}", "A\u20D7B"},
      {"\\hat{}", "\u0302"},
      {"\\mathbb{R}", "ℝ"},
      {"\\mathbb R", "ℝ"},
      {"\\mathbb{Rn}", "ℝn"},
      {"\\mathbb{A}", "𝔸"},
      {"\\mathrm{d}x", "dx"},
      {"\\text{if } x", "if  x"},
      {"\\mathbf{\\alpha}", "\\alpha"},
      {"\\mathfrak{g}", "mathfrakg"},
      {"\\left( x \\right)", "( x )"},
      {"\\begin{aligned} a & b \\\\ c & d \\end{aligned}", " a   b    c   d "},
      {"\\{", "{"},
      {"a\\,b\\;c", "a b c"},
      {"\\sum_{i=1}^{n} i", "∑ᵢ₌₁ⁿ i"},
      {"\\alpha\\beta", "αβ"},
      {"\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LatexToUnicode(c.Tex), c.Want) << c.Tex;
}

// Length counts the delimiters, so "$$x^2$$" takes 7 bytes; each row expecting no span breaks one
// rule from tex.h, such as a space inside an edge, a digit after the closer, a line break or an
// empty display.
TEST(TexTest, Spans) {
  struct Case {
    std::string Rest;
    bool Found;
    std::string Value;
    bool Display;
    size_t Length;
  };
  const Case cases[] = {
      {"$x$ rest", true, "x", false, 3}, {"$ x$", false, "", false, 0},
      {"$x $", false, "", false, 0},     {"$x$5", false, "", false, 0},
      {"$5 or $6", false, "", false, 0}, {"$$x^2$$ after", true, "x²", true, 7},
      {"$$  $$", false, "", false, 0},   {"$x\n$", false, "", false, 0},
      {"$", false, "", false, 0},
  };
  for (const auto& c : cases) {
    auto span = FindMathSpan(c.Rest);
    // A mismatch here ends the whole test, so rows after it are not checked.
    ASSERT_EQ(span.has_value(), c.Found) << c.Rest;
    if (!span) continue;
    EXPECT_EQ(span->Value, c.Value);
    EXPECT_EQ(span->Display, c.Display);
    EXPECT_EQ(span->Length, c.Length);
  }
}

// The code and unpaired-opener rows expect the input back unchanged, line feeds included; the last
// row shows a closed $$ pair on one line staying as it is while a later lone $$ leaves its
// following line break alone.
TEST(TexTest, Normalize) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"\\(x\\)", "$x$"},
      {"\\( x \\)", "$ x $"},
      {"\\[a\nb\\]\nafter\nend", "$$a b$$\nafter\nend"},
      {"$$\nx\n$$\nnext\nline", "$$ x $$\nnext\nline"},
      {"`\\(x\\)` ```\n\\[ $$\n```", "`\\(x\\)` ```\n\\[ $$\n```"},
      {"a \\\\( b", "a \\\\( b"},
      // An opener without a partner stays literal and leaves later line breaks alone.
      {"cost $$\nline two\nline three", "cost $$\nline two\nline three"},
      {"\\[ open\nnext", "\\[ open\nnext"},
      // A closer inside code does not pair.
      {"$$ a\n`$$`\nb", "$$ a\n`$$`\nb"},
      {"$$a$$ and $$\nrest", "$$a$$ and $$\nrest"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMath(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace penlark::cli
