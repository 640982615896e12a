// Terminal input: the same bytes decode to the same messages however the reads split them (a
// sequence, a UTF-8 character or a paste cut anywhere), with the pending rest flushed at the end.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tui/input.h"
#include "tui/message.h"

namespace {

using penlark::tui::Msg;

template <class T>
bool sameAs(const Msg& a, const Msg& b) {
  const T* x = a.As<T>();
  const T* y = b.As<T>();
  return x != nullptr && y != nullptr && *x == *y;
}

bool same(const Msg& a, const Msg& b) {
  namespace tui = penlark::tui;
  if (a.Type() != b.Type()) return false;
  if (a.Is<tui::KeyMsg>()) return sameAs<tui::KeyMsg>(a, b);
  if (a.Is<tui::PasteMsg>()) return sameAs<tui::PasteMsg>(a, b);
  if (a.Is<tui::MouseMsg>()) return sameAs<tui::MouseMsg>(a, b);
  return a.Is<tui::FocusMsg>() || a.Is<tui::BlurMsg>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  auto in = penlark::fuzz::TakeSeed(data, size);

  penlark::tui::InputDecoder whole;
  std::vector<Msg> want;
  whole.Feed(in.Text, want);
  whole.Flush(want);

  penlark::tui::InputDecoder split;
  std::vector<Msg> got;
  for (std::string_view piece : penlark::fuzz::RandomPieces(in.Text, in.Seed, 8)) split.Feed(piece, got);
  split.Flush(got);

  Check(got.size() == want.size(), "as many messages however split");
  for (size_t i = 0; i < got.size(); ++i) Check(same(got[i], want[i]), "the same messages however split");
  return 0;
}
