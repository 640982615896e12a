// The reading path of one messages response: event-stream lines in, chunks out. Kept apart from
// the HTTP side so it can be driven from memory (tests and benchmarks).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netclient/jsonscan.h"
#include "provider/provider.h"

namespace penlark::provider::anthropic {

class StreamParser {
 public:
  // emit returns false when the consumer is gone; the parser then stops.
  using Emit = std::function<bool(Chunk&&)>;
  enum class Step { Continue, Failed, Stopped, Done };

  StreamParser(std::string name, Emit emit) : name_(std::move(name)), emit_(std::move(emit)), budget_(name_) {}

  // Handles one line of the body. Failed: err() holds the failure (a reply past the limits of
  // ReplyBudget among them).
  Step Line(std::string_view line);
  // The body ended without a read error: sends the usage (when seen) and ChunkDone. A body
  // that saw neither "message_stop" nor a stop reason was cut off: Failed, nothing sent.
  Step Finish();
  const std::optional<base::Error>& err() const { return err_; }

 private:
  struct Call {
    std::string Id, Name, Args;
  };
  Step fail(base::Error e);

  std::string name_;
  Emit emit_;
  ReplyBudget budget_;
  std::map<int64_t, Call> calls_;
  int64_t input_ = 0, cache_creation_ = 0, cache_read_ = 0, output_ = 0;
  bool usage_seen_ = false;
  bool stop_seen_ = false;
  std::string stop_reason_;
  std::optional<base::Error> err_;
  netclient::JsonScan scan_;
};

// The OpenAI-style finish reason for a service stop reason.
std::string MapStopReason(const std::string& reason);

}  // namespace penlark::provider::anthropic
