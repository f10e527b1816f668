#include "cmd/client.h"

#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace kh {

namespace {

Status decodeApiError(const json::Value& v, apiError& out) {
  if (!v.isObject())
    return Error("error: want object, got " + std::string(json::typeName(v.type())));
  json::Fields f(v, "error");
  f.get("code", out.code).get("message", out.message).get("lines", out.lines);
  return f.status();
}

// Closes on every way out of call.
struct CloseGuard {
  Stream& s;
  ~CloseGuard() { (void)s.close(); }
};

}  // namespace

Result<Response> decodeResponse(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return doc.error();
  if (!doc->isObject())
    return Error("want object, got " + std::string(json::typeName(doc->type())));
  Response r;
  json::Fields f(*doc, "Response");
  f.get("ok", r.ok);
  f.with("error", [&](const json::Value& v) {
    apiError e;
    if (Status st = decodeApiError(v, e); !st) return st;
    r.error = std::move(e);
    return Status();
  });
  if (Status st = f.status(); !st) return st.error();
  if (const json::Value* id = doc->find("id")) r.id = std::string(id->raw());
  // The result's own bytes, so that printing shows what the service sent.
  if (const json::Value* res = doc->find("result")) r.result = std::string(res->raw());
  return r;
}

std::string prettyResponse(const Response& r) {
  json::Writer w;
  w.beginObject().key("id").raw(r.id).key("ok").boolean(r.ok);
  if (r.result) w.key("result").raw(*r.result);
  if (r.error) {
    w.key("error");
    r.error->writeJSON(w);
  }
  w.endObject();
  auto compact = w.finish();
  if (!compact) return std::string(w.text());
  auto pretty = json::indent(*compact, "  ");
  return pretty ? *pretty : *compact;
}

Result<Response> call(std::string_view pipe, std::string_view method,
                      const std::optional<std::string>& params, std::chrono::milliseconds deadline,
                      const Dialer& dial) {
  auto dialed = dial ? dial(pipe, kDialTimeout) : defaultDialer()(pipe, kDialTimeout);
  if (!dialed) {
    // No pipe of that name: nothing listens.
    if (dialed.error().systemCode() == 2u)
      return dialed.error().wrapAs("服务没在跑：" + std::string(pipe));
    return dialed.error();
  }
  std::unique_ptr<Stream> conn = std::move(*dialed);
  CloseGuard guard{*conn};
  conn->setDeadline(StreamClock::now() + deadline);

  json::Writer w;
  w.beginObject().key("id").integer(1).key("method").string(method).key("params");
  w.raw(params ? std::string_view(*params) : std::string_view("null")).endObject();
  auto line = w.finish();
  if (!line) return line.error();
  *line += '\n';
  // The service closes a connection it has no slot for before reading a
  // byte: the request cannot be written whole, or no answer comes.
  auto full = [](const Error& e) {
    return e.is(ErrorKind::Eof) ? e.wrapAs(std::string(kNoSlotText)) : e;
  };
  auto sent = conn->write(line->data(), line->size());
  if (!sent) return full(sent.error());

  LineReader reader(*conn);
  auto got = reader.readLine(kMaxLine);
  if (!got) return full(got.error());
  auto resp = decodeResponse(*got);
  if (!resp) return resp.error().wrap("helper 回的不是 JSON：");
  return resp;
}

Status cmdCtl(const Args& args, Streams& io, const Dialer& dial,
              std::chrono::milliseconds deadline) {
  std::string pipe = defaultEndpoint();
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--socket" || args[i] == "-socket") && i + 1 < args.size()) {
      pipe = args[++i];
      continue;
    }
    positional.push_back(args[i]);
  }
  if (positional.empty()) return Error("要写方法名，比如 ctl hello");
  std::optional<std::string> params;
  if (positional.size() > 1) {
    std::string text = positional[1];
    if (!text.empty() && text[0] == '@') {
      auto content = readFile(text.substr(1));
      if (!content) return content.error();
      text = std::move(*content);
    }
    if (!json::validate(text)) return Error("参数不是 JSON");
    params = std::move(text);
  }
  auto resp = call(pipe, positional[0], params, deadline, dial);
  if (!resp) return resp.error();
  io.out(prettyResponse(*resp) + "\n");
  if (!resp->ok) return ctlExit(1);
  return {};
}

}  // namespace kh
