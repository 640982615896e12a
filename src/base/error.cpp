#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace penlark::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->Message = std::move(message); }

Error Error::Wrap(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.node_->Cause = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->Cause ? n->Cause->node_.get() : nullptr) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrPermission = Error::Sentinel("permission denied");
const Error ErrClosed = Error::Sentinel("channel closed");
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrTimeout = Error::Sentinel("timeout");

Error ErrnoError(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += std::strerror(err);
  switch (err) {
    case ENOENT:
      return Error::Wrap(std::move(text), ErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return Error::Wrap(std::move(text), ErrExist);
    case EACCES:
    case EPERM:
      return Error::Wrap(std::move(text), ErrPermission);
    default:
      return Error(std::move(text));
  }
}

}  // namespace penlark::base
