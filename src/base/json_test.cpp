/*
 * Tests the JSON layer by exact text: string quoting and invalid UTF-8, shortest-form numbers,
 * indented and key-sorted layout, the nesting limit on input, agreement of Valid with nlohmann's
 * own accept, and the raw member readers. Most cases compare literal input against literal output,
 * so a change to any escape or number rule shows up as a byte difference. The agreement test also
 * runs thousands of seeded single-byte mutations through both checkers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace penlark::base::json {
namespace {

// Wraps AppendQuoted in a fresh string so each case compares one whole literal, quotes included.
std::string jsonQuoted(std::string_view s, bool escape_html = true) {
  std::string out;
  AppendQuoted(out, s, escape_html);
  return out;
}

TEST(JsonQuote, EscapesLikeGo) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\u0008\u000c\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},        // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.In), c.Want) << c.Want;

  // With HTML escaping off, <, > and & stay raw, and the Marshal option reaches object keys as
  // well as values.
  EXPECT_EQ(jsonQuoted("<b>&</b>", false), R"("<b>&</b>")");
  MarshalOptions raw;
  raw.EscapeHtml = false;
  EXPECT_EQ(Marshal(Value{{"k<", "v>"}}, raw), R"({"k<":"v>"})");
}

// Invalid bytes in keys are replaced just like those in values, and the output then reads back
// through Parse.
TEST(JsonMarshal, InvalidUtf8NeverThrows) {
  Value v = Value::object();
  v["key\xff"] = "val\xc3";
  v["list"] = Value::array({"\x80\x80", 1});
  std::string out;
  ASSERT_NO_THROW(out = Marshal(v));
  // "\x80\x80" is two stray continuation bytes, hence two replacements.
  EXPECT_EQ(out, R"({"key\ufffd":"val\ufffd","list":["\ufffd\ufffd",1]})");
  // The output is valid JSON that reads back.
  auto back = Parse(out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)["key\ufffd"], "val\ufffd");
}

TEST(JsonMarshal, Numbers) {
  struct Case {
    Value V;
    std::string Want;
  };
  // Integers print exactly across the whole int64 and uint64 range. Doubles use shortest
  // round-trip text, with exponent form from 1e21 upward and below 1e-6: 0.000001 stays plain
  // while 1e-7 does not. -0.0 keeps its sign.
  const std::vector<Case> cases = {
      {0, "0"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.V), c.Want) << c.Want;
}

TEST(JsonMarshal, IndentLayout) {
  Value v = Value::object();
  v["a"] = 1;
  v["b"] = Value::array({true, Value{{"c", Value::object()}}});
  v["d"] = Value::array();
  v["e"] = nullptr;
  // Empty containers stay as {} and [] even when indenting, and each nesting level adds one more
  // indent.
  EXPECT_EQ(MarshalIndent(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"d\": [],\n"
            "  \"e\": null\n"
            "}");
  // With prefix "> " and indent "\t", every line after the first opens with the prefix, then one
  // tab per level.
  EXPECT_EQ(MarshalIndent(Value::array({1}), "> ", "\t"), "[\n> \t1\n> ]");
  EXPECT_EQ(MarshalIndent(Value::object()), "{}");
  EXPECT_EQ(MarshalIndent("s"), "\"s\"");
  EXPECT_EQ(Marshal(v), R"({"a":1,"b":[true,{"c":{}}],"d":[],"e":null})");
}

// Without SortKeys the insertion order of ordered_json is kept. With it, byte order also applies
// inside nested objects and array elements, so "B" (0x42) comes before "a" (0x61).
TEST(JsonMarshal, SortedKeysAtEveryLevel) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value{{"d", 1}, {"c", 2}};
  v["B"] = Value::array({Value{{"z", 0}, {"y", 0}}});
  EXPECT_EQ(Marshal(v), R"({"b":1,"a":{"d":1,"c":2},"B":[{"z":0,"y":0}]})");
  MarshalOptions sorted;
  sorted.SortKeys = true;
  EXPECT_EQ(Marshal(v, sorted), R"({"B":[{"y":0,"z":0}],"a":{"c":2,"d":1},"b":1})");
}

TEST(JsonMarshal, DeepNestingDoesNotExhaustTheStack) {
  // Built in code: Parse refuses a document this deep.
  constexpr int kDepth = 200000;
  Value v = Value::array();
  // Starting from one empty array, each of the 199999 passes wraps it once more, which gives
  // kDepth brackets on each side. Moving v into outer keeps each pass from copying the growing
  // value.
  for (int i = 1; i < kDepth; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  EXPECT_EQ(Marshal(v), std::string(kDepth, '[') + std::string(kDepth, ']'));
}

// Documents from outside nest at most kMaxDepth levels; a deeper one is refused before any
// value is built, so no copy or walk of a parsed value can run out of stack.
TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
  // Builds depth copies of open, then inner, then depth copies of close.
  auto nested = [](int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string Name;
    std::string Text;
    bool Ok;
  };
  // The innermost {} counts as a level, so kMaxDepth-1 wrappers around {} reach exactly 512. Each
  // "{\"k\":[" adds two levels, so 100000 repeats make 200000. The unclosed case must fail on
  // depth before the missing closers are noticed.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxDepth, "[", "", "]"), true},
      {"arrays one past", nested(kMaxDepth + 1, "[", "", "]"), false},
      {"objects at the limit", nested(kMaxDepth - 1, "{\"a\":", "{}", "}"), true},
      {"objects one past", nested(kMaxDepth, "{\"a\":", "{}", "}"), false},
      {"mixed, 200000 levels", nested(100000, "{\"k\":[", "1", "]}"), false},
      {"arrays, 200000 levels", nested(200000, "[", "", "]"), false},
      {"unclosed, 200000 levels", std::string(200000, '['), false},
      {"brackets inside strings do not nest", "[\"" + std::string(2000, '[') + "\\\"{{\"]", true},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.Text);
    EXPECT_EQ(v.has_value(), c.Ok) << c.Name;
    EXPECT_EQ(Valid(c.Text), c.Ok) << c.Name;
    // The message is checked only for cases that were expected to fail and did fail.
    if (!c.Ok && !v.has_value()) {
      EXPECT_NE(v.error().Message().find("nesting too deep (more than 512 levels)"), std::string::npos)
          << c.Name << ": " << v.error().Message();
    }
  }
  auto deep = Parse(nested(200000, "[", "", "]"));
  ASSERT_FALSE(deep.has_value());
  // Offset 512 is the 513th '[', where the limit is crossed. The error comes from there, not from
  // the end of the text.
  EXPECT_EQ(deep.error().Message(), "nesting too deep (more than 512 levels) at offset 512");
}

TEST(JsonParse, KeepsOrderAndReportsErrors) {
  auto v = Parse(" {\"z\": 1, \"a\": [1.5, \"\\u00e9\"], \"m\": null}\n");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(Marshal(*v), R"({"z":1,"a":[1.5,"é"],"m":null})");

  // The last two nlohmann alone would take (it skips a byte-order mark and stops at a NUL byte).
  for (std::string_view bad :
       {std::string_view(""), std::string_view("{"), std::string_view("{\"a\":}"), std::string_view("[1,]"),
        std::string_view("{} {}"), std::string_view("nul"), std::string_view("\"\xff\""),
        std::string_view("// c\n1"), std::string_view("\xEF\xBB\xBF{}"), std::string_view("{}\0", 3)}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("parse error"), std::string::npos) << r.error().Message();
    EXPECT_FALSE(Valid(bad)) << bad;
  }
  // White space around a value and a bare scalar both count as one document.
  for (std::string_view good : {"0", " true ", "\"s\"", "[]", "{\"a\":{\"b\":[null]}}", "-1.5e-3"}) {
    EXPECT_TRUE(Valid(good)) << good;
  }
}

// The one-pass checker decides exactly as the full parser does, on hand-picked edge cases and on
// many single-byte mutations of realistic documents.
TEST(JsonValid, AgreesWithTheFullParser) {
  // A reference that throws is counted as rejecting. The mutation alphabet holds no NUL and no
  // byte-order mark, so these comparisons never meet the two inputs that accept alone would take.
  const auto reference = [](std::string_view t) {
    try {
      return Value::accept(t.begin(), t.end(), /*ignore_comments=*/false);
    } catch (const std::exception&) {
      return false;
    }
  };
  // The cases cover each lexer rule from both sides: number forms, literals, escapes and surrogate
  // pairing, raw UTF-8 (overlong, encoded surrogate, above U+10FFFF, truncated), raw control bytes
  // in strings, trailing commas, missing separators, comments and trailing text.
  const std::vector<std::string> cases = {
      "", " ", "{}", "[]", "{ }", "[ ]", "0", "-0", "01", "-", "1.", ".5", "1e", "1e+", "1E-2", "-1.5e10",
      "true", "tru", "nulll", "\"\"", "\"a", "\"\\q\"", "\"\\u00e9\"", "\"\\u00G9\"", "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"",
      std::string("\"a\0b\"", 5), "\"tab\there\"", "\"line\nfeed\"", "{\"a\":1,}", "[1,]", "[1 2]",
      "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{1:2}", "{\"a\":1}x", "{\"a\":1} ", "\n{\"a\":[1,{\"b\":null}]}\r\n",
      "// c\n{}", "{\"a\":1}{\"b\":2}", "[\"\\u2028\"]", "\"\xe2\x80\xa8\"", "\"\\/\"", "[-]", "[+1]", "[0x1]",
      "[1e5,-0.0,2E+3]", "{\"\\u0061\":true}",
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c), reference(c)) << c;

  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"prompt":[{"type":"text","text":"Chapter \u00e9 — 第一章"}],"n":-1.5e3,"ok":[true,false,null]}})",
      R"([{"a":"\ud83d\ude00\n\t\"q\""},[],{},0,12.5e-3,"x\\y"])",
  };
  // A fixed seed makes the 16000 mutations the same on every run, so any failure reproduces.
  std::mt19937 rng(20261214);
  // The alphabet mixes structural characters, number and literal letters, UTF-8 lead and
  // continuation bytes, \xff and \x01, so mutations reach the encoding and control-byte rules.
  // sizeof - 1 drops the terminating NUL.
  static const char kAlphabet[] = "{}[]\":,\\/ -+.0123456789eEtrufalsn\t\n\r\xc3\xa9\xed\xa0\xf0\x9f\xff\x01";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (const auto& seed : seeds) {
    for (int i = 0; i < 8000; ++i) {
      std::string t = seed;
      // at is always below t.size(), so an erase always removes a byte and an insert never lands
      // at the end.
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
          break;
        default:
          t.erase(at, 1);
      }
      ASSERT_EQ(Valid(t), reference(t)) << t;
    }
  }
}

// An object's members come out of the same pass that checks it, byte for byte as they stand.
TEST(JsonValid, ObjectMembersInOnePass) {
  std::vector<RawField> m;
  ASSERT_TRUE(ValidObject(R"( {"id" : 3, "m\u0065thod":"x", "params":{"a":[1, 2]}, "id":"4"} )", m));
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[2].Value, R"({"a":[1, 2]})");
  EXPECT_EQ(FieldValue(m, "id"), R"("4")");  // the last of repeated keys
  EXPECT_EQ(FieldValue(m, "method"), R"("x")");
  EXPECT_EQ(FieldValue(m, "result"), std::nullopt);
  EXPECT_FALSE(ValidObject("[1]", m));
  EXPECT_FALSE(ValidObject(R"({"a":1,})", m));
  // 600 nested arrays are both deeper than kMaxDepth and not an object.
  EXPECT_FALSE(ValidObject(std::string(600, '[') + std::string(600, ']'), m));
}

TEST(JSONRawMember, GivesTheValueTextAsItStands) {
  struct Case {
    std::string_view Text, Key;
    std::optional<std::string_view> Want;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"b": 1.50, "a":"\u00e9"}})", "result", R"({"b": 1.50, "a":"\u00e9"})"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"b":1}})", "id", "7"},
      {R"( { "id" : "x,}" , "r" : [1,[2,"]"]] } )", "id", R"("x,}")"},
      {R"({"id":"x","r":[1,[2,"]"]]})", "r", R"([1,[2,"]"]])"},
      {R"({"result":null})", "result", "null"},
      {R"({"result":1e3,"result":false})", "result", "false"},  // the last of repeated keys
      {R"({"\u0069d":3})", "id", "3"},                          // an escaped key
      {R"({"a\"b":1,"id":2})", "id", "2"},                      // a quote inside a key
      {R"({"ids":1})", "id", std::nullopt},
      {R"({})", "id", std::nullopt},
      {R"([{"id":1}])", "id", std::nullopt},
      {R"({"id":)", "id", std::nullopt},
      {R"({"id":1)", "id", std::nullopt},
      {R"({"id":1 "x":2})", "id", std::nullopt},
      {R"({"id":{"a":1})", "id", std::nullopt},
      {"", "id", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawMember(c.Text, c.Key), c.Want) << c.Text;
  }
}

}  // namespace
}  // namespace penlark::base::json
