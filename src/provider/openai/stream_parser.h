// The reading path of one chat-completions response: event-stream lines in, chunks out. Kept
// apart from the HTTP side so it can be driven from memory (tests and benchmarks).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netclient/jsonscan.h"
#include "provider/openai/think.h"
#include "provider/provider.h"

namespace penlark::provider::openai {

class StreamParser {
 public:
  // emit returns false when the consumer is gone; the parser then stops.
  using Emit = std::function<bool(Chunk&&)>;

  enum class Step { Continue, Done, Failed, Stopped };

  StreamParser(std::string name, Emit emit) : name_(std::move(name)), emit_(std::move(emit)), budget_(name_) {}

  // Handles one line of the body. Done: the end marker; Failed: err() holds the failure (a
  // reply past the limits of ReplyBudget among them); Stopped: the consumer is gone.
  Step Line(std::string_view line);
  // The body ended without a read error: flushes the splitter, sends the assembled calls and
  // ChunkDone. When neither the end marker nor a finish reason was seen the reply was cut off:
  // Failed, with nothing sent.
  Step Finish(bool saw_done);

  const std::optional<base::Error>& err() const { return err_; }
  // Whether a chunk that the consumer sees as progress was sent (usage, reasoning, text or the
  // start of a tool call).
  bool delivered() const { return delivered_; }

 private:
  struct Call {
    int64_t Index = 0;
    std::string Id, Name, Args;
    bool Started = false;
  };
  bool send(Chunk&& c, bool progress);
  bool sendUsage(Usage u);
  Step fail(base::Error e);

  std::string name_;
  Emit emit_;
  ReplyBudget budget_;
  ThinkSplitter think_;
  std::string finish_;
  std::vector<Call> calls_;               // in order of first appearance
  std::map<int64_t, size_t> call_index_;  // index -> position in calls_
  bool delivered_ = false;
  std::optional<base::Error> err_;
  netclient::JsonScan scan_;
};

}  // namespace penlark::provider::openai
