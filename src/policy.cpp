// The configuration rules and parseConfig.
#include "policy.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/goquote.h"
#include "base/ip.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace kh {

namespace {

constexpr std::array<std::string_view, 5> kInboundTypes = {"tun", "mixed", "socks", "http",
                                                           "direct"};

constexpr std::string_view kAcmeReason =
    "不能写（ACME 会以管理员身份在 80 / 443 上听、往硬盘写证书）";
constexpr std::string_view kPathReason = "只能是运行目录下的相对路径（不能是 {}）";
constexpr std::string_view kNotStringReason = "必须是字符串";

// Unicode white space as Go's unicode.IsSpace sees it.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Leading and trailing white space removed; invalid UTF-8 is never space.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    DecodedRune d = decodeRune(s.substr(start));
    if (start + d.size != s.size() || !isSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// The member under key when it is an object; the rules below it are off
// otherwise.
const ConfigNode* objectAt(const ConfigNode* parent, std::string_view key) {
  if (!parent) return nullptr;
  const ConfigNode* v = parent->find(key);
  return v && v->isObject() ? v : nullptr;
}

// A string member's text; any other value or none reads as "".
std::string_view stringAt(const ConfigNode& obj, std::string_view key) {
  const ConfigNode* v = obj.find(key);
  return v && v->isString() ? v->text() : std::string_view();
}

bool isTrueAt(const ConfigNode* obj, std::string_view key) {
  const ConfigNode* v = obj ? obj->find(key) : nullptr;
  return v && v->isTrue();
}

std::string indexed(std::string_view prefix, size_t i) { return fmt::format("{}[{}]", prefix, i); }

Status checkLogServicesNtp(const ConfigNode& root) {
  // 1: an empty string or null means the default, which the helper collects.
  if (const ConfigNode* log = objectAt(&root, "log")) {
    const ConfigNode* out = log->find("output");
    if (out && !out->isNull() && !(out->isString() && out->text().empty()))
      return reject("log.output", "不能写（日志由 helper 收）");
  }
  // 2
  if (!isEmpty(root.find("services"))) return reject("services", "不能写");
  // 3
  if (isTrueAt(objectAt(&root, "ntp"), "write_to_system"))
    return reject("ntp.write_to_system", "不能开");
  return {};
}

Status checkExperimental(const ConfigNode& root) {
  const ConfigNode* exp = objectAt(&root, "experimental");
  if (!exp) return {};
  // 4, 5
  if (!isEmpty(exp->find("debug"))) return reject("experimental.debug", "不能写");
  if (!isEmpty(exp->find("v2ray_api"))) return reject("experimental.v2ray_api", "不能写");
  const ConfigNode* clash = objectAt(exp, "clash_api");
  if (!clash) return {};
  // 6
  for (std::string_view key :
       {"external_ui", "external_ui_download_url", "external_ui_download_detour"}) {
    if (!isEmpty(clash->find(key)))
      return reject(fmt::format("experimental.clash_api.{}", key),
                    "不能写（会以管理员身份对外提供文件）");
  }
  // 7
  const ConfigNode* ctl = clash->find("external_controller");
  if (!isEmpty(ctl) && !(ctl->isString() && loopbackHostPort(ctl->text())))
    return reject("experimental.clash_api.external_controller",
                  "只能是 127.0.0.1 / [::1] 上的端口");
  return {};
}

Status checkInbounds(const ConfigNode& root) {
  const ConfigNode* inbounds = root.find("inbounds");
  if (!inbounds || inbounds->isNull()) return {};
  // 8
  if (!inbounds->isArray()) return reject("inbounds", "必须是数组");
  bool seenTun = false;
  const auto items = inbounds->items();
  for (size_t i = 0; i < items.size(); ++i) {
    const ConfigNode& in = items[i];
    const std::string field = indexed("inbounds", i);
    // 9
    if (!in.isObject()) return reject(field, "必须是对象");
    // 10
    const std::string_view type = stringAt(in, "type");
    bool allowed = false;
    for (std::string_view t : kInboundTypes) allowed = allowed || t == type;
    if (!allowed)
      return reject(
          field + ".type",
          fmt::format("不能是 {}（只能是 tun、mixed、socks、http、direct）", goQuote(type)));
    if (type == "tun") {
      // 11
      if (seenTun) return reject(field, "最多一个 tun");
      seenTun = true;
      // 12
      if (isTrueAt(&in, "auto_redirect")) return reject(field + ".auto_redirect", "不能开");
      // 13: present at all, null included
      for (std::string_view key : {"iproute2_table_index", "iproute2_rule_index"}) {
        if (in.find(key))
          return reject(fmt::format("{}.{}", field, key),
                        "不能写（用默认的，helper 收拾残留时按默认的删）");
      }
    } else {
      // 14
      if (!loopbackHost(stringAt(in, "listen")))
        return reject(field + ".listen", "只能是 127.0.0.1 / ::1");
      // 15
      if (isTrueAt(&in, "set_system_proxy"))
        return reject(field + ".set_system_proxy",
                      "不能开（系统代理由 helper 管，start 的 system_proxy）");
    }
  }
  return {};
}

Status checkOutboundsEndpoints(const ConfigNode& root) {
  // 16
  if (const ConfigNode* outbounds = root.find("outbounds"); outbounds && outbounds->isArray()) {
    const auto items = outbounds->items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].isObject() && isType(items[i], "tor"))
        return reject(fmt::format("outbounds[{}].type", i),
                      "不能是 tor（会以管理员身份跑外面的程序）");
    }
  }
  // 17, 18
  if (const ConfigNode* endpoints = root.find("endpoints"); endpoints && endpoints->isArray()) {
    const auto items = endpoints->items();
    for (size_t i = 0; i < items.size(); ++i) {
      const ConfigNode& ep = items[i];
      if (!ep.isObject()) continue;
      if (isType(ep, "tailscale"))
        return reject(fmt::format("endpoints[{}].type", i),
                      "不能是 tailscale（会以管理员身份登录、改路由、开端口）");
      const ConfigNode* port = ep.find("listen_port");
      if (port && !port->isNull() && !isZeroNumber(port))
        return reject(fmt::format("endpoints[{}].listen_port", i),
                      "不能写（会以管理员身份在所有网卡上听）");
    }
  }
  return {};
}

Status checkPathString(std::string_view s, std::string_view field) {
  if (s.empty() || safeRelPath(s)) return {};
  return reject(std::string(field), fmt::format(fmt::runtime(kPathReason), goQuote(s)));
}

}  // namespace

// ---- Predicates ----

bool isEmpty(const ConfigNode* node) {
  if (!node) return true;
  switch (node->kind()) {
    case ConfigNode::Kind::Null:
      return true;
    case ConfigNode::Kind::Bool:
      return !node->isTrue();
    case ConfigNode::Kind::Number:
      return false;
    case ConfigNode::Kind::String:
      return node->text().empty();
    case ConfigNode::Kind::Array:
      return node->items().empty();
    case ConfigNode::Kind::Object:
      return node->members().empty();
  }
  return false;
}

bool isZeroNumber(const ConfigNode* node) {
  return node && node->isNumber() && node->text() == "0";
}

bool isType(const ConfigNode& obj, std::string_view name) {
  const ConfigNode* t = obj.find("type");
  return t && t->isString() && equalFold(t->text(), name);
}

bool isPathKey(std::string_view key) {
  if (key == "directory") return true;
  if (key == "process_path" || key == "tcp_multi_path") return false;
  return key.ends_with("_path") || key.ends_with("_directory");
}

bool safeRelPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.front() == '~') return false;
  // sing-box expands $NAME and ${NAME} in some paths (hosts files, SSH
  // keys), and the child's environment holds absolute directories.
  for (char c : p)
    if (c == '\\' || c == ':' || c == '\0' || c == '$') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Without empty, "." and ".." segments or a leading "/", the lexical
  // clean-up of the path is the path itself.
  return true;
}

bool loopbackHost(std::string_view host) {
  std::string_view s = trimSpace(host);
  if (s == "localhost") return true;
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  std::optional<IpAddr> a = parseIp(s);
  return a && a->isLoopback();
}

bool loopbackHostPort(std::string_view hostPort) {
  std::optional<HostPort> hp = splitHostPort(trimSpace(hostPort));
  return hp && !hp->port.empty() && loopbackHost(hp->host);
}

// ---- Checks ----

Status checkPathValue(const ConfigNode* node, std::string_view field) {
  if (!node || node->isNull()) return {};
  if (node->isString()) return checkPathString(node->text(), field);
  if (!node->isArray()) return reject(std::string(field), std::string(kNotStringReason));
  // Nested arrays are followed without recursion.
  struct Level {
    std::span<const ConfigNode> items;
    size_t next;
    size_t fieldLen;
  };
  std::string f(field);
  std::vector<Level> stack{{node->items(), 0, f.size()}};
  while (!stack.empty()) {
    Level& l = stack.back();
    f.resize(l.fieldLen);
    if (l.next == l.items.size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = l.next++;
    const ConfigNode& e = l.items[i];
    fmt::format_to(std::back_inserter(f), "[{}]", i);
    if (e.isNull()) continue;
    if (e.isString()) {
      if (Status s = checkPathString(e.text(), f); !s) return s;
    } else if (e.isArray()) {
      stack.push_back({e.items(), 0, f.size()});
    } else {
      return reject(f, std::string(kNotStringReason));
    }
  }
  return {};
}

Status walkPaths(const ConfigNode& node, std::string_view path) {
  struct Level {
    const ConfigNode* node;
    size_t next;
    size_t pathLen;
  };
  std::string p(path);
  std::vector<Level> stack{{&node, 0, p.size()}};
  while (!stack.empty()) {
    Level& l = stack.back();
    p.resize(l.pathLen);
    const ConfigNode* child = nullptr;
    if (l.node->isObject()) {
      const auto members = l.node->members();  // already in byte order of key
      if (l.next == members.size()) {
        stack.pop_back();
        continue;
      }
      const ConfigMember& m = members[l.next++];
      if (!p.empty()) p += '.';
      p += m.key;
      if (m.key == "acme" && !isEmpty(&m.value)) return reject(p, std::string(kAcmeReason));
      if (isPathKey(m.key)) {
        if (Status s = checkPathValue(&m.value, p); !s) return s;
        continue;
      }
      child = &m.value;
    } else if (l.node->isArray()) {
      const auto items = l.node->items();
      if (l.next == items.size()) {
        stack.pop_back();
        continue;
      }
      const size_t i = l.next++;
      fmt::format_to(std::back_inserter(p), "[{}]", i);
      child = &items[i];
    } else {
      stack.pop_back();
      continue;
    }
    if (child->isObject() || child->isArray()) stack.push_back({child, 0, p.size()});
  }
  return {};
}

Status checkFilePaths(const ConfigNode& root) {
  // 21
  if (const ConfigNode* route = objectAt(&root, "route")) {
    if (const ConfigNode* sets = route->find("rule_set"); sets && sets->isArray()) {
      const auto items = sets->items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].isObject()) continue;
        if (Status s =
                checkPathValue(items[i].find("path"), fmt::format("route.rule_set[{}].path", i));
            !s)
          return s;
      }
    }
  }
  // 22
  if (const ConfigNode* cache = objectAt(objectAt(&root, "experimental"), "cache_file")) {
    if (Status s = checkPathValue(cache->find("path"), "experimental.cache_file.path"); !s)
      return s;
  }
  // 23
  if (const ConfigNode* dns = objectAt(&root, "dns")) {
    if (const ConfigNode* servers = dns->find("servers"); servers && servers->isArray()) {
      const auto items = servers->items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].isObject() || !isType(items[i], "hosts")) continue;
        if (Status s =
                checkPathValue(items[i].find("path"), fmt::format("dns.servers[{}].path", i));
            !s)
          return s;
      }
    }
  }
  return {};
}

Status checkConfig(const ConfigNode& root) {
  if (Status s = checkLogServicesNtp(root); !s) return s;
  if (Status s = checkExperimental(root); !s) return s;
  if (Status s = checkInbounds(root); !s) return s;
  if (Status s = checkOutboundsEndpoints(root); !s) return s;
  if (Status s = walkPaths(root, ""); !s) return s;
  return checkFilePaths(root);
}

Result<ConfigTree> parseConfig(std::string_view raw) {
  if (raw.empty() || trimSpace(raw) == "null") return reject("config", "没有给");
  if (raw.size() > kMaxConfigBytes)
    return reject("config", fmt::format("太大（{} 字节，最多 {}）", raw.size(), kMaxConfigBytes));
  Result<ConfigTree> tree = decodeConfigTree(raw);
  if (!tree) return tree;
  if (Status s = checkConfig(tree->root()); !s) return s.error();
  return tree;
}

}  // namespace kh
