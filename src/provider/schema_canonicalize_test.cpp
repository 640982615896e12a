#include "provider/schema_canonicalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace penlark::provider {
namespace {

TEST(CanonicalizeSchema, Cases) {
  struct Case {
    const char* Name;
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"keys sorted and required sorted",
       R"({"type":"object","required":["b","a"],"properties":{"b":{"type":"string"},"a":{"type":"integer"}}})",
       R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["a","b"],"type":"object"})"},
      {"enum and items keep their order", R"({"enum":["z","a"],"items":[{"b":1,"a":2},true]})",
       R"({"enum":["z","a"],"items":[{"a":2,"b":1},true]})"},
      {"nested required and dependentRequired",
       R"({"properties":{"x":{"required":["y","x"]}},"dependentRequired":{"b":["d","c"],"a":"keep"}})",
       R"({"dependentRequired":{"a":"keep","b":["c","d"]},"properties":{"x":{"required":["x","y"]}}})"},
      {"array dependentRequired and mixed required sorted by encoding",
       R"({"dependentRequired":["b","a"],"required":[2,"a",10,null]})",
       R"({"dependentRequired":["a","b"],"required":["a",10,2,null]})"},
      {"numbers in shortest form",
       R"({"maximum":1.50,"minimum":-2.50,"big":1e21,"int":10,"f":1E2,"tiny":1e-7})",
       R"({"big":1e+21,"f":100,"int":10,"maximum":1.5,"minimum":-2.5,"tiny":1e-7})"},
      {"html characters escaped", R"({"description":"a<b>&c"})",
       R"({"description":"a\u003cb\u003e\u0026c"})"},
      {"white space removed", " {\n  \"type\" : \"object\" }\n", R"({"type":"object"})"},
      {"empty input unchanged", "", ""},
      {"invalid JSON unchanged byte for byte", "{\"type\": \"object\",,  }", "{\"type\": \"object\",,  }"},
      {"a scalar document", "42.0", "42"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    EXPECT_EQ(CanonicalizeSchema(tc.In), tc.Want);
    // The canonical form is a fixed point.
    EXPECT_EQ(CanonicalizeSchema(tc.Want), tc.Want);
  }
}

TEST(CanonicalizeSchema, DeepNestingDoesNotExhaustTheStack) {
  // A remote tool's schema can nest arbitrarily deep: past the JSON reader's nesting limit it
  // is not read at all and comes back unchanged, like any text that is not JSON.
  constexpr size_t kDepth = 400000;
  const std::string deep = std::string(kDepth, '[') + " 1.0 " + std::string(kDepth, ']');
  EXPECT_EQ(CanonicalizeSchema(deep), deep);

  // Within the limit, required lists are sorted at every depth, inner ones included.
  std::string objects;
  for (int i = 0; i < 500; ++i) objects += R"({"required":["b","a"],"x":)";
  objects += "0";
  for (int i = 0; i < 500; ++i) objects += "}";
  std::string want;
  for (int i = 0; i < 500; ++i) want += R"({"required":["a","b"],"x":)";
  want += "0";
  for (int i = 0; i < 500; ++i) want += "}";
  EXPECT_EQ(CanonicalizeSchema(objects), want);
}

}  // namespace
}  // namespace penlark::provider
