// parseConfig on any text: it never crashes, every failure is one rejection
// with a designed Field and Reason, and what it accepts is exactly what an
// independent parse accepts as one object without case-folded duplicates,
// with the same content under normalised keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "policy/policy.h"

namespace {

using kh::ConfigNode;

void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool startsEnds(std::string_view s, std::string_view head, std::string_view tail) {
  return s.size() >= head.size() + tail.size() && s.starts_with(head) && s.ends_with(tail);
}

// The Reasons of Parts 4.1 and 4.2, literal or as head ... tail.
bool designedReason(std::string_view field, std::string_view r) {
  if (field == "config")
    return r == "没有给" || r == "后面还有别的内容（只能是一个 JSON 对象）" ||
           r == "必须是 JSON 对象" || r == "嵌套太深（最多 1000 层）" ||
           r.starts_with("不是合法的 JSON：") || startsEnds(r, "太大（", "）");
  static const std::set<std::string_view> fixed = {
      "不能写（日志由 helper 收）",
      "不能写",
      "不能开",
      "不能写（会以管理员身份对外提供文件）",
      "只能是 127.0.0.1 / [::1] 上的端口",
      "必须是数组",
      "必须是对象",
      "最多一个 tun",
      "不能写（用默认的，helper 收拾残留时按默认的删）",
      "只能是 127.0.0.1 / ::1",
      "不能开（系统代理由 helper 管，start 的 system_proxy）",
      "不能是 tor（会以管理员身份跑外面的程序）",
      "不能是 tailscale（会以管理员身份登录、改路由、开端口）",
      "不能写（会以管理员身份在所有网卡上听）",
      "不能开（会以管理员身份再建一块系统网卡）",
      "不能写（ACME 会以管理员身份在 80 / 443 上听、往硬盘写证书）",
      "必须是字符串",
      // The Linux program's own: socket marks and process rules.
      "不能写（连接带上标记，就能绕开别的程序按标记定的路由和防火墙规则）",
      "不能写（sing-box 在 Linux 上不以 root 身份跑，认不出别的用户的进程，这条规则永远匹配不上）",
  };
  return fixed.count(r) ||
         startsEnds(r, "不能是 \"", "（只能是 tun、mixed、socks、http、direct）") ||
         startsEnds(r, "只能是运行目录下的相对路径（不能是 \"", "\"）") ||
         startsEnds(r, "不能是 \"",
                    "\"（运行目录下的 config.json 是 helper 写的配置，不能让 sing-box 换掉）") ||
         startsEnds(r, "跟 ",
                    " 重复了（sing-box 读键名不分大小写，重复的键会合并成跟这里查的不一样的配置）");
}

// Objects of v without two keys equal after normKey, all the way down.
bool noFoldedDuplicates(const kh::json::Value& v) {
  if (v.isArray()) {
    for (const auto& e : v.items())
      if (!noFoldedDuplicates(e)) return false;
  } else if (v.isObject()) {
    std::set<std::string> seen;
    for (const auto& [k, e] : v.members())
      if (!seen.insert(kh::normKey(k)).second || !noFoldedDuplicates(e)) return false;
  }
  return true;
}

void same(const ConfigNode& n, const kh::json::Value& v) {
  using T = kh::json::Value::Type;
  switch (v.type()) {
    case T::Null:
      check(n.isNull(), "null");
      break;
    case T::Bool:
      check(n.isBool() && n.isTrue() == v.boolValue(), "bool");
      break;
    case T::Number:
      check(n.isNumber() && n.text() == v.numberText(), "number text");
      break;
    case T::String:
      check(n.isString() && n.text() == v.stringValue(), "string");
      break;
    case T::Array:
      check(n.isArray() && n.items().size() == v.items().size(), "array size");
      for (size_t i = 0; i < v.items().size(); ++i) same(n.items()[i], v.items()[i]);
      break;
    case T::Object: {
      check(n.isObject() && n.members().size() == v.members().size(), "object size");
      for (size_t i = 1; i < n.members().size(); ++i)
        check(n.members()[i - 1].key < n.members()[i].key, "keys in byte order");
      for (const auto& [k, e] : v.members()) {
        const ConfigNode* m = n.find(kh::normKey(k));
        check(m != nullptr, "member under its normalised key");
        same(*m, e);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kh::Result<kh::ConfigTree> parsed = kh::parseConfig(text);
  kh::Result<kh::ConfigTree> decoded = kh::decodeConfigTree(text);
  if (!parsed) {
    const kh::Rejection* r = kh::findRejection(parsed.error());
    check(r != nullptr, "parseConfig fails only with rejections");
    // Only a repeated empty key at the top has an empty path.
    check(!r->field.empty() || r->reason.starts_with("跟  重复了"), "a rejection names its field");
    check(parsed.error().message() == r->field + " " + r->reason, "error text");
    check(designedReason(r->field, r->reason), "designed reason");
  } else {
    check(parsed->root().isObject(), "accepted root is an object");
    check(decoded.has_value(), "accepted text decodes");
  }
  if (!decoded) {
    check(kh::findRejection(decoded.error()) != nullptr, "decoding fails only with rejections");
  }

  // Against the independent parser: same acceptance, same content.
  kh::Result<kh::json::Value> ref = kh::json::parse(text);
  const bool refAccepts = ref && ref->isObject() && noFoldedDuplicates(*ref);
  if (decoded) {
    check(refAccepts, "reference accepts what the decoder accepts");
    same(decoded->root(), *ref);
    check(kh::checkConfig(decoded->root()).has_value() == parsed.has_value() ||
              text.size() > kh::kMaxConfigBytes,
          "parseConfig is decoding plus checkConfig");
  } else {
    check(!refAccepts, "decoder accepts what the reference accepts");
  }
  return 0;
}
