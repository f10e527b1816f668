#include "wire/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kh {

namespace {

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

Error apiError::toError() const { return Error::withPayload(ErrorKind::Api, text(), *this); }

void apiError::writeJSON(json::Writer& w) const {
  w.beginObject().key("code").string(code).key("message").string(message);
  if (!lines.empty()) {
    w.key("lines").beginArray();
    for (const auto& l : lines) w.string(l);
    w.endArray();
  }
  w.endObject();
}

apiError newErr(std::string_view c, std::string message) {
  return apiError{std::string(c), std::move(message), {}};
}

const apiError* findApiError(const Error& e) { return e.payload<apiError>(ErrorKind::Api); }

Result<Request> decodeRequest(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return doc.error();
  Request req;
  if (doc->isNull()) return req;
  if (!doc->isObject())
    return Error(fmt::format("want object, got {}", json::typeName(doc->type())));
  if (const json::Value* id = doc->find("id")) req.id = std::string(id->raw());
  if (const json::Value* m = doc->find("method")) {
    if (Status st = json::decode(*m, req.method); !st)
      return Error(fmt::format("member \"method\": {}", st.error().message()));
  }
  if (const json::Value* p = doc->find("params")) req.params = std::string(p->raw());
  return req;
}

Reply Reply::ok(json::Writer& w) {
  auto text = w.finish();
  if (!text) return Reply::fail(newErr(code::kInternal, "回不了：" + text.error().message()));
  Reply r = Reply::ok(std::move(*text));
  r.finished = true;
  return r;
}

std::string encodeResponse(std::string_view id, const Reply& reply) {
  auto encode = [&](const std::optional<std::string>& result,
                    const std::optional<apiError>& error) {
    json::Writer w;
    w.beginObject().key("id");
    if (id.empty())
      w.null();
    else
      w.raw(id);
    w.key("ok").boolean(!error.has_value());
    if (result && !error) {
      w.key("result");
      if (reply.finished)
        w.finished(*result);
      else
        w.raw(*result);
    }
    if (error) {
      w.key("error");
      error->writeJSON(w);
    }
    w.endObject();
    return w.finish();
  };
  auto line = encode(reply.result, reply.error);
  if (!line) {
    auto fallback =
        encode(std::nullopt, newErr(code::kInternal, "回不了：" + line.error().message()));
    // An id that does not encode cannot be echoed either.
    if (!fallback) {
      id = {};
      fallback = encode(std::nullopt, newErr(code::kInternal, "回不了：" + line.error().message()));
    }
    return fallback.value();
  }
  return *line;
}

Error lineTooLongError() { return Error::kind(ErrorKind::LineTooLong, "line too long"); }

bool LineBudget::take(size_t n) {
  size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void LineBudget::give(size_t n) { used_.fetch_sub(n); }

void LineReader::release() {
  if (budget_ && reserved_) budget_->give(reserved_);
  reserved_ = 0;
}

Result<std::string> LineReader::readLine(size_t max) {
  // The last line returned has been dealt with by now.
  release();
  auto fail = [this](Error e) -> Result<std::string> {
    release();
    return e;
  };
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto n = s_.read(buf_.data(), buf_.size());
      if (!n) {
        if (n.error().is(ErrorKind::Eof) && !isBlank(line)) break;
        return fail(n.error());
      }
      begin_ = 0;
      end_ = *n;
      if (end_ == 0) continue;
    }
    const char* start = buf_.data() + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    size_t piece =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : end_ - begin_;
    const size_t needed = line.size() + piece;
    if (needed > max) return fail(lineTooLongError());
    if (needed > reserved_) {
      // Grown here, in doubling steps, so that what is charged is what the
      // line holds.
      const size_t want = std::max(needed, std::min(reserved_ * 2, max));
      if (budget_ && !budget_->take(want - reserved_)) return fail(lineTooLongError());
      std::string grown;
      grown.reserve(want);
      grown.append(line);
      line.swap(grown);
      reserved_ = want;
    }
    line.append(start, piece);
    begin_ += piece;
    if (lf) break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool writeResp(Stream& s, std::string_view id, const Reply& reply) {
  std::string line = encodeResponse(id, reply);
  line += '\n';
  auto n = s.write(line.data(), line.size());
  return n && *n == line.size();
}

std::optional<apiError> decodeParams(std::string_view raw,
                                     const std::function<Status(const json::Value&)>& fill) {
  size_t b = raw.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  raw = raw.substr(b, raw.find_last_not_of(" \t\r\n") - b + 1);
  if (raw == "null") return std::nullopt;
  auto doc = json::parse(raw);
  Status st = doc ? fill(*doc) : Status(doc.error());
  if (!st) return newErr(code::kBadRequest, "params 不对：" + st.error().message());
  return std::nullopt;
}

Reply dispatch(const Methods& m, const Peer& peer, std::string_view method,
               std::string_view params) {
  const Handler* h = nullptr;
  if (method == "hello")
    h = &m.hello;
  else if (method == "start")
    h = &m.start;
  else if (method == "stop")
    h = &m.stop;
  else if (method == "status")
    h = &m.status;
  else if (method == "logs")
    h = &m.logs;
  else if (method == "uninstall")
    h = &m.uninstall;
  if (!h || !*h)
    return Reply::fail(newErr(code::kUnknownMethod, fmt::format("没有这个方法：{}", method)));
  return (*h)(peer, params);
}

Reply uninstallUnsupported(const Peer&, std::string_view) {
  return Reply::fail(newErr(code::kUnsupported, "这个系统上用安装包 / 控制面板卸载"));
}

void serveLines(Stream& s, const Identify& identify, const Methods& methods,
                const LineRules& rules) {
  LineReader reader(s, 65536, rules.budget);
  std::optional<Access> access;
  if (rules.refused) access = Access{*rules.refused, false};
  auto forbid = [&](std::string_view id) {
    writeResp(
        s, id,
        Reply::fail(newErr(code::kForbidden, fmt::format("这个用户（{}）不能用 Kestrune 的后台服务",
                                                         peerKey(access->peer)))));
  };
  for (;;) {
    s.setReadTimeout(rules.readTimeout);
    auto line = reader.readLine();
    if (!line) {
      if (line.error().is(ErrorKind::LineTooLong))
        writeResp(
            s, "null",
            Reply::fail(newErr(code::kBadRequest, fmt::format("一行超过 {} 字节", kMaxLine))));
      break;
    }
    if (isBlank(*line)) {
      if (!rules.refused) continue;
      // Told why, rather than left to guess from a closed pipe.
      forbid("null");
      break;
    }
    auto req = decodeRequest(*line);
    if (!req) {
      if (!writeResp(s, "null",
                     Reply::fail(newErr(code::kBadRequest, "不是 JSON：" + req.error().message()))))
        break;
      if (rules.refused) break;
      continue;
    }
    if (!access) access = identify();
    if (!access->allowed) {
      forbid(req->id);
      break;
    }
    Reply reply = dispatch(methods, access->peer, req->method, req->params);
    if (!writeResp(s, req->id, reply)) break;
  }
  (void)s.close();
}

}  // namespace kh
