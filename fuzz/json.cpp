// JSON parse and marshal: every reader takes the texts the lexer takes, and whatever parses marshals
// to a text that parses back to the same text (the output is stable after one pass), compact or
// indented.
#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "netclient/jsonscan.h"

namespace {

// A negative zero is written "-0", as Go writes it, and "-0" reads back as the integer 0: the
// one known change of a second pass, taken out before comparing.
void positiveZeros(penlark::base::json::Value& v) {
  if (v.is_number_float() && v.get<double>() == 0) {
    v = 0.0;
  } else if (v.is_structured()) {
    for (auto& e : v) positiveZeros(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  namespace json = penlark::base::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  Check(v.has_value() == json::Valid(text), "Parse and Valid agree");
  std::vector<json::RawField> members;
  Check(json::ValidObject(text, members) == (v && v->is_object()), "ValidObject and Parse agree");
  // The stream reader is more lenient in strings only, never stricter.
  penlark::netclient::JsonScan scan;
  Check(!v || scan.Parse(text), "the stream reader takes what the lexer takes");
  if (!v) return 0;
  positiveZeros(*v);
  std::string once = json::Marshal(*v);
  auto back = json::Parse(once);
  Check(back.has_value(), "marshalled text parses");
  Check(json::Marshal(*back) == once, "marshal(parse(marshal(v))) == marshal(v)");
  auto indented = json::Parse(json::MarshalIndent(*v));
  Check(indented.has_value(), "indented text parses");
  Check(json::Marshal(*indented) == once, "indented text reads back as the compact one");
  return 0;
}
