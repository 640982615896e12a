// fake-model-server: the scripted model service as a program, for tests that run penlark as a
// whole process.
//
//   fake-model-server --script FILE [--log FILE]
//
// It listens on 127.0.0.1 at a free port and prints "port N" as its first line on standard
// output, then serves until SIGINT or SIGTERM. Each POST takes the next reply of the script's
// "replies" queue (a 500 "no scripted reply" when it is empty); "routes" answer fixed requests by
// method and path. With --log every request is appended to FILE as one JSON line, written before
// its reply is sent: {"method":..., "path":..., "headers":{name: value}, "body": text}.
//
// The script is one JSON object:
//
//   {
//     "replies": [
//       {"dialect": "openai", "steps": [
//         {"reasoning": "Let me look."},
//         {"text": "Writing the file."},
//         {"tool_call": {"id": "call_1", "name": "write_file",
//                        "arguments": "{\"path\":\"a.txt\",\"content\":\"hi\"}"}},
//         {"usage": {"prompt_tokens": 12, "completion_tokens": 5}},
//         {"finish": "tool_calls"}
//       ]},
//       {"dialect": "anthropic", "steps": [
//         {"usage": {"input_tokens": 20, "output_tokens": 3}},
//         {"text": "Done."},
//         {"pause_ms": 200},
//         {"finish": "end_turn"}
//       ]},
//       {"error": {"status": 401, "headers": {"X-Request-Id": "r1"},
//                  "body": {"error": {"message": "invalid key"}}}}
//     ],
//     "routes": [
//       {"method": "GET", "path": "/v1/models", "body": {"data": [{"id": "m1"}]}},
//       {"method": "GET", "path": "/user/balance", "status": 200, "body": "{\"is_available\":true}"}
//     ]
//   }
//
// Steps of a streamed reply, in the order given:
//   "text", "reasoning"  a text or reasoning fragment (anthropic: a thinking block)
//   "tool_call"          {"id", "name", "arguments"} (arguments as text); an openai call takes the
//                        next index unless "index" is given
//   "usage"              openai: a usage event with the object as given; anthropic: its
//                        "input_tokens" go into message_start and its "output_tokens" into the
//                        message_delta of "finish"
//   "finish"             the finish reason (openai: finish_reason; anthropic: message_delta with
//                        the stop reason, then message_stop)
//   "pause_ms"           waits that many milliseconds before the next step
//   "drop": true         closes the connection at once, without the end of the stream
// An openai stream ends with "data: [DONE]" unless it dropped or the reply sets "done": false.
// A reply may set "status" (default 200). An "error" reply sends the status, headers and body
// (a JSON value other than a string is sent as its JSON text) as a plain response. A route takes
// "method", "path" (without query), "status" (default 200), "headers" and "body" the same way.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "base/signal.h"
#include "tests/support/fake_model_server.h"

namespace {

using penlark::testsupport::AnthropicStream;
using penlark::testsupport::FakeModelServer;
using penlark::testsupport::OpenAIStream;
using penlark::testsupport::RecordedRequest;
using penlark::testsupport::Reply;
using Json = nlohmann::ordered_json;

constexpr size_t kScriptCap = 64u << 20;

struct ScriptError {
  std::string Message;
};

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string bodyText(const Json& body) {
  if (body.is_null()) return "";
  return body.is_string() ? body.get<std::string>() : dumpJson(body);
}

std::string str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw ScriptError{std::string("\"") + key + "\" must be a string"};
  return it->get<std::string>();
}

Reply plainReply(const Json& spec) {
  if (!spec.is_object()) throw ScriptError{"an error reply or route must be an object"};
  Reply r(spec.value("status", 200));
  r.ContentType("application/json");
  if (auto h = spec.find("headers"); h != spec.end()) {
    if (!h->is_object()) throw ScriptError{"\"headers\" must be an object"};
    for (const auto& [k, v] : h->items()) r.Header(k, v.is_string() ? v.get<std::string>() : dumpJson(v));
  }
  if (auto b = spec.find("body"); b != spec.end()) {
    if (b->is_string()) r.ContentType("text/plain");
    if (b->is_string() && !Json::parse(b->get<std::string>(), nullptr, false).is_discarded()) {
      r.ContentType("application/json");
    }
    r.Write(bodyText(*b));
  }
  return r;
}

const Json& steps(const Json& spec) {
  auto it = spec.find("steps");
  if (it == spec.end() || !it->is_array()) throw ScriptError{"a streamed reply needs a \"steps\" array"};
  return *it;
}

Reply openaiReply(const Json& spec) {
  OpenAIStream s;
  int next_index = 0;
  bool dropped = false;
  for (const auto& step : steps(spec)) {
    if (!step.is_object()) throw ScriptError{"a step must be an object"};
    if (step.contains("text")) {
      s.Text(str(step, "text"));
    } else if (step.contains("reasoning")) {
      s.Reasoning(str(step, "reasoning"));
    } else if (step.contains("tool_call")) {
      const Json& c = step["tool_call"];
      int index = c.contains("index") ? c["index"].get<int>() : next_index;
      next_index = index + 1;
      s.ToolCall(index, str(c, "id"), str(c, "name"), str(c, "arguments"));
    } else if (step.contains("usage")) {
      s.Usage(step["usage"]);
    } else if (step.contains("finish")) {
      s.Finish(str(step, "finish"));
    } else if (step.contains("pause_ms")) {
      s.Pause(std::chrono::milliseconds(step["pause_ms"].get<int64_t>()));
    } else if (step.contains("drop")) {
      s.Drop();
      dropped = true;
      break;
    } else {
      throw ScriptError{"unknown step " + dumpJson(step)};
    }
  }
  if (!dropped && spec.value("done", true)) s.Done();
  Reply r = s.Build();
  r.Status(spec.value("status", 200));
  return r;
}

Reply anthropicReply(const Json& spec) {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  for (const auto& step : steps(spec)) {
    if (step.is_object() && step.contains("usage")) {
      input_tokens = step["usage"].value("input_tokens", input_tokens);
      output_tokens = step["usage"].value("output_tokens", output_tokens);
    }
  }
  AnthropicStream s;
  s.MessageStart(input_tokens);
  for (const auto& step : steps(spec)) {
    if (!step.is_object()) throw ScriptError{"a step must be an object"};
    if (step.contains("text")) {
      s.Text(str(step, "text"));
    } else if (step.contains("reasoning")) {
      s.Thinking(str(step, "reasoning"));
    } else if (step.contains("tool_call")) {
      const Json& c = step["tool_call"];
      s.ToolUse(str(c, "id"), str(c, "name"), {str(c, "arguments")});
    } else if (step.contains("usage")) {
      // Taken into message_start and the finish above.
    } else if (step.contains("finish")) {
      s.StopReason(str(step, "finish"), output_tokens).MessageStop();
    } else if (step.contains("pause_ms")) {
      s.Pause(std::chrono::milliseconds(step["pause_ms"].get<int64_t>()));
    } else if (step.contains("drop")) {
      s.Drop();
      break;
    } else {
      throw ScriptError{"unknown step " + dumpJson(step)};
    }
  }
  Reply r = s.Build();
  r.Status(spec.value("status", 200));
  return r;
}

Reply reply(const Json& spec) {
  if (!spec.is_object()) throw ScriptError{"a reply must be an object"};
  if (spec.contains("error")) return plainReply(spec["error"]);
  const std::string dialect = str(spec, "dialect");
  if (dialect == "openai") return openaiReply(spec);
  if (dialect == "anthropic") return anthropicReply(spec);
  throw ScriptError{"a reply needs \"dialect\" \"openai\" or \"anthropic\", or \"error\""};
}

void load(FakeModelServer& srv, const Json& script) {
  if (!script.is_object()) throw ScriptError{"the script must be a JSON object"};
  if (auto it = script.find("replies"); it != script.end()) {
    if (!it->is_array()) throw ScriptError{"\"replies\" must be an array"};
    for (const auto& r : *it) srv.Enqueue(reply(r));
  }
  if (auto it = script.find("routes"); it != script.end()) {
    if (!it->is_array()) throw ScriptError{"\"routes\" must be an array"};
    for (const auto& r : *it) {
      if (!r.is_object()) throw ScriptError{"a route must be an object"};
      srv.Route(str(r, "method"), str(r, "path"), plainReply(r));
    }
  }
}

int usage() {
  std::cerr << "usage: fake-model-server --script FILE [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--script" || arg == "--log") && i + 1 < argc) {
      (arg == "--script" ? script_path : log_path) = argv[++i];
    } else {
      return usage();
    }
  }
  if (script_path.empty()) return usage();

  penlark::base::SignalContext sig;
  auto text = penlark::base::fs::ReadRegularFile(script_path, kScriptCap);
  if (!text) {
    std::cerr << "fake-model-server: " << text.error().Message() << "\n";
    return 1;
  }
  Json script = Json::parse(*text, nullptr, false);
  if (script.is_discarded()) {
    std::cerr << "fake-model-server: " << script_path << ": not valid JSON\n";
    return 1;
  }

  FakeModelServer srv;
  try {
    load(srv, script);
  } catch (const ScriptError& e) {
    std::cerr << "fake-model-server: " << script_path << ": " << e.Message << "\n";
    return 1;
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "fake-model-server: " << script_path << ": " << e.what() << "\n";
    return 1;
  }

  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::cerr << "fake-model-server: cannot open " << log_path << "\n";
      return 1;
    }
    // Called under the server's lock, so lines never interleave.
    srv.OnRequest([&log](const RecordedRequest& r) {
      Json headers = Json::object();
      for (const auto& [k, v] : r.Headers) headers[k] = v;
      Json line = {{"method", r.Method}, {"path", r.Path}, {"headers", headers}, {"body", r.Body}};
      log << dumpJson(line) << "\n";
      log.flush();
    });
  }

  std::printf("port %d\n", srv.Port());
  std::fflush(stdout);
  sig.Ctx().Wait();
  srv.Stop();
  return 0;
}
