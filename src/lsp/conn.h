// One JSON-RPC 2.0 connection to a language server over its standard input and output, with
// the protocol's base framing (a Content-Length header block before each body).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fdreader.h"
#include "base/json.h"

namespace penlark::lsp {

// The largest frame body read, and the longest header line.
inline constexpr size_t kMaxFrameBytes = size_t{64} << 20;
inline constexpr size_t kMaxHeaderLine = 8192;

// An error response of the server; the error's text is "lsp error <code>: <message>".
struct RpcError {
  int64_t Code = 0;
  std::string Message;
};
base::Error MakeRpcError(int64_t code, std::string_view message);

// Whether err is an error response with code -32801 (the server's content changed).
bool IsContentModified(const base::Error& err);

// The next frame's body: headers up to an empty line, then exactly Content-Length bytes. Only a
// header spelled "Content-Length:" counts (a later one replaces an earlier one); other headers
// are ignored. A header line longer than kMaxHeaderLine, a missing or negative length, a length
// that is not a decimal integer and a length above kMaxFrameBytes are errors, as is the end of
// the input (ErrEOF) or a short body.
base::Result<std::string> ReadFrame(base::FdReader& r);

// One frame: the header and the body.
std::string EncodeFrame(std::string_view body);

class Conn {
 public:
  // A notification from the server: method and raw JSON params ("" when absent).
  using NotifyFunc = std::function<void(const std::string& method, std::string_view params)>;
  // A request from the server: its id (raw JSON), method and raw params. Runs on the read task;
  // it answers with Reply and must not wait for a response on this connection.
  using RequestFunc = std::function<void(const std::string& id, const std::string& method, std::string_view params)>;

  // Writes frames to write_fd and reads them from read_fd on a read task of its own. The
  // descriptors stay the caller's and must stay open until the Conn is destroyed.
  Conn(int write_fd, int read_fd, NotifyFunc on_notify, RequestFunc on_request);
  // Stops the read task (waking it if it waits) and joins it.
  ~Conn();
  // The same, earlier: the connection fails from then on. Not called from the read task.
  void Stop();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a request and waits for its response, the end of the connection or the end of ctx.
  // The raw JSON result is returned ("" when the response had none); an error response is an
  // RpcError.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::optional<base::json::Value>& params);
  base::Status Notify(std::string_view method, const std::optional<base::json::Value>& params);
  // A success response to a server request; id is its raw JSON id.
  base::Status Reply(std::string_view id, const base::json::Value& result);

  // Whether the read loop has ended, and with which error.
  bool Closed() const;
  std::optional<base::Error> Err() const;

 private:
  struct InMsg {
    std::optional<base::Error> Err;
    std::string Result;
  };
  base::Status writeFrame(const std::string& body);
  void readLoop();
  void dispatch(std::string_view body);
  void fail(base::Error err);

  int write_fd_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<base::Channel<InMsg>>> pending_;
  bool closed_ = false;
  std::optional<base::Error> err_;
  NotifyFunc on_notify_;
  RequestFunc on_request_;
  base::CancelFunc stop_;
  base::FdReader reader_;
  std::thread loop_;
};

}  // namespace penlark::lsp
