// Errors as values: an Error carries a message, an optional wrapped cause and an optional
// typed payload. Result<T> is std::expected<T, Error> marked [[nodiscard]], so an error
// dropped on the floor is a compile error; `(void)` says the drop is on purpose. Status is
// Result<void>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace penlark::base {

class Error {
 public:
  // An error with the given text and no cause.
  explicit Error(std::string message);

  // A sentinel: an error compared by identity with Is.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error with text and a typed payload that As<T>() finds.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->Payload = std::make_shared<T>(std::move(payload));
    e.node_->PayloadType = &typeid(T);
    return e;
  }

  // An error whose text is `message` (which normally already includes the cause's text,
  // as Errorf's %w produces) and which wraps `cause`.
  static Error Wrap(std::string message, const Error& cause);

  // The full text, as printed.
  const std::string& Message() const { return node_->Message; }
  const std::string& What() const { return node_->Message; }

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->Cause.get(); }

  // Whether this error or any error in its cause chain is `target` (identity).
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->Cause ? n->Cause->node_.get() : nullptr) {
      if (n->PayloadType != nullptr && *n->PayloadType == typeid(T)) {
        return static_cast<const T*>(n->Payload.get());
      }
    }
    return nullptr;
  }

  // Same identity (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string Message;
    std::shared_ptr<const Error> Cause;
    std::shared_ptr<void> Payload;
    const std::type_info* PayloadType = nullptr;
  };
  std::shared_ptr<Node> node_;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // A plain std::expected<T, Error> (what its monadic members return) converts to a Result.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// Sentinels shared by every module.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrExist;             // "file already exists"
extern const Error ErrPermission;        // "permission denied"
extern const Error ErrClosed;            // "channel closed"
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrTimeout;           // "timeout"

// An error from errno: the text is "<op>: <strerror>", and ENOENT, EEXIST and EACCES/EPERM
// wrap ErrNotExist, ErrExist and ErrPermission so Is works on them.
Error ErrnoError(std::string_view op, int err);

}  // namespace penlark::base

// Evaluates a Status or Result expression and returns its error from the enclosing function.
#define PL_RETURN_IF_ERROR(expr)                                              \
  do {                                                                        \
    auto pl_status_ = (expr);                                                 \
    if (!pl_status_) return ::std::unexpected(std::move(pl_status_).error()); \
  } while (0)

#define PL_CONCAT_INNER_(a, b) a##b
#define PL_CONCAT_(a, b) PL_CONCAT_INNER_(a, b)
// PL_ASSIGN_OR_RETURN(auto x, Foo()); declares x from a Result or returns its error.
#define PL_ASSIGN_OR_RETURN(decl, expr)                                            \
  auto PL_CONCAT_(pl_result_, __LINE__) = (expr);                                  \
  if (!PL_CONCAT_(pl_result_, __LINE__))                                           \
    return ::std::unexpected(std::move(PL_CONCAT_(pl_result_, __LINE__)).error()); \
  decl = std::move(*PL_CONCAT_(pl_result_, __LINE__))
