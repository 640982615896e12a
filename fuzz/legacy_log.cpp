// The legacy event log: any text converts without a fault, and the messages it gives write to
// session lines that decode to the same messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/migrate.h"
#include "agent/save.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msgs = penlark::agent::ConvertLegacyLog(text);
  std::string written;
  for (const auto& m : msgs) written += penlark::agent::EncodeMessageLine(m) + "\n";
  auto back = penlark::agent::DecodeMessages(written);
  Check(back.Skipped.empty(), "converted messages decode");
  Check(back.Messages == msgs, "converted messages read back the same");
  return 0;
}
