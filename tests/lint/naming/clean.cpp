// The forms the naming rule accepts; linting this file must find nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace penlark::lintfixture {

inline constexpr int kDefaultWidth = 80;
extern const int kMaxRetries;
const int kMaxRetries = 3;
struct Error {
  std::string Text;
};
// Error values keep the names the issues give them.
extern const Error ErrBusy;
const Error ErrBusy{"busy"};

enum class EventKind { ToolDispatch, ChunkText };
enum ChildStage : int { StageExec = 1 };

template <typename Value, int Capacity>
class RingBuffer {
 public:
  using value_type = Value;
  using iterator = typename std::vector<Value>::iterator;

  // A container's vocabulary follows the standard library's.
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void push_back(const Value& value) { items_.push_back(value); }

  // Public API UpperCamelCase, helpers lowerCamelCase.
  bool Full() const { return isAtCapacity(); }
  static constexpr int kCapacity = Capacity;

 private:
  bool isAtCapacity() const { return static_cast<int>(items_.size()) >= Capacity; }
  std::vector<Value> items_;
};

struct Rule {
  std::string Tool;
  std::string Subject;
  bool operator==(const Rule&) const = default;
};

class Session {
 public:
  explicit Session(std::string session_id) : session_id_(std::move(session_id)) {}
  const std::string& ID() const { return session_id_; }

 protected:
  int retry_count_ = 0;

 private:
  static inline int live_sessions_ = 0;
  std::string session_id_;
};

namespace {
int countLines(const std::string& raw_text) {
  const size_t text_size = raw_text.size();
  static const std::string kNewline = "\n";
  int line_count = 0;
  for (size_t i = 0; i < text_size; ++i) line_count += raw_text.compare(i, 1, kNewline) == 0;
  return line_count + kDefaultWidth + kMaxRetries;
}
}  // namespace

// Test names come from GoogleTest's macros and are exempt.
TEST(NamingFixture, AcceptsTheRulesGoodForms) {
  RingBuffer<int, 2> ring;
  ring.push_back(countLines("a\nb"));
  EXPECT_FALSE(ring.Full());
  EXPECT_EQ(Rule{}.Tool, Session("s").ID().substr(1));
}

}  // namespace penlark::lintfixture
