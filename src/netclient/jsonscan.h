// A small, fast JSON reader for event-stream payloads: one parse builds a flat tree of nodes
// that refer into the input (strings are copied only when they hold escapes). Model replies
// arrive as thousands of small events per answer; reading them this way costs a fraction of a
// general-purpose document tree.
//
// It accepts what base::json's lexer accepts (json::Valid), with the lexer's number rule
// (json::NumberLength) and nesting limit, and is more lenient in strings only, in two ways a
// model service's stream needs:
// - bytes that are not UTF-8 pass into the text as they stand: a service may cut a character
//   between two events, and the deltas make it whole again once they are joined;
// - an escaped surrogate without its partner (a character cut the same way after escaping)
//   reads as U+FFFD instead of failing the event, and with it an answer already being shown.
// Everything else the lexer refuses (control characters, unknown escapes, "01", "tru", a value
// followed by anything but white space) fails the parse here too.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::netclient {

class JsonScan {
 public:
  enum class NodeType : uint8_t { Null, Bool, Number, String, Array, Object };
  struct Node {
    NodeType Type = NodeType::Null;
    bool Boolean = false;
    std::string_view Key;   // member name, inside an object
    std::string_view Text;  // string value (unescaped), or the number's text
    int32_t First = -1;     // first child (array elements, object members)
    int32_t Next = -1;      // next sibling
  };

  // Parses one document (white space around it allowed). On failure, false and Error() says why.
  bool Parse(std::string_view input);
  const std::string& Error() const { return error_; }

  const Node* Root() const { return nodes_.empty() ? nullptr : &nodes_[0]; }
  // The member of an object, or nullptr (also when obj is not an object or the member is null).
  const Node* Get(const Node* obj, std::string_view key) const;
  const Node* First(const Node* n) const {
    return n == nullptr || n->First < 0 ? nullptr : &nodes_[n->First];
  }
  const Node* Next(const Node* n) const { return n->Next < 0 ? nullptr : &nodes_[n->Next]; }

  // Typed reads of a member that may be absent or null. A present value of another type sets
  // the type error, which the caller checks once with TypeError().
  std::string_view Str(const Node* obj, std::string_view key);
  // An integral number in range, however it is spelt ("100", "1e2", "100.0", "-0"); a fraction
  // or a value beyond int64_t is the type error, like a member of another type.
  int64_t Int(const Node* obj, std::string_view key);
  // The member when it is an object (Obj) or an array (Arr); nullptr when absent or null. A
  // present value of another type sets the type error.
  const Node* Obj(const Node* obj, std::string_view key) { return typed(Get(obj, key), NodeType::Object); }
  const Node* Arr(const Node* obj, std::string_view key) { return typed(Get(obj, key), NodeType::Array); }
  // n itself when it is an object; nullptr for an absent or null node, and the type error for
  // any other (an array element, say).
  const Node* AsObj(const Node* n) { return typed(n, NodeType::Object); }
  bool TypeError() const { return type_error_; }

 private:
  int32_t value();
  static std::optional<int64_t> integral(std::string_view text);
  bool str(std::string_view& out);
  void ws() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  int32_t fail(const char* what);
  const Node* typed(const Node* n, NodeType want) {
    if (n == nullptr || n->Type == NodeType::Null) return nullptr;
    if (n->Type != want) {
      type_error_ = true;
      return nullptr;
    }
    return n;
  }

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<Node> nodes_;
  std::deque<std::string> unescaped_;
  std::string error_;
  bool type_error_ = false;
};

}  // namespace penlark::netclient
