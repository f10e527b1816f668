// The configuration rules and parseConfig.
#include "policy/policy.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/goquote.h"
#include "base/ip.h"
#include "base/trim.h"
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
constexpr std::string_view kMarkReason =
    "不能写（连接带上标记，就能绕开别的程序按标记定的路由和防火墙规则）";
constexpr std::string_view kProcessRuleReason =
    "不能写（sing-box 在 Linux 上不以 root 身份跑，认不出别的用户的进程，这条规则永远匹配不上）";
constexpr std::string_view kHelperFileReason =
    "不能是 {}（运行目录下的 config.json 是 helper 写的配置，不能让 sing-box 换掉）";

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
  // An empty string or null means the default; "stdout" and "stderr" (as
  // sing-box spells them) are the console too. The helper collects both.
  if (const ConfigNode* log = objectAt(&root, "log")) {
    const ConfigNode* out = log->find("output");
    const bool console =
        out && out->isString() &&
        (out->text().empty() || out->text() == "stdout" || out->text() == "stderr");
    if (out && !out->isNull() && !console)
      return reject("log.output", "不能写（日志由 helper 收）");
  }
  if (!isEmpty(root.find("services"))) return reject("services", "不能写");
  if (isTrueAt(objectAt(&root, "ntp"), "write_to_system"))
    return reject("ntp.write_to_system", "不能开");
  return {};
}

Status checkExperimental(const ConfigNode& root) {
  const ConfigNode* exp = objectAt(&root, "experimental");
  if (!exp) return {};
  // Of the debug options only listen opens a port; the others tune the
  // runtime of sing-box itself.
  if (const ConfigNode* debug = exp->find("debug"); !isEmpty(debug)) {
    if (!debug->isObject()) return reject("experimental.debug", "不能写");
    if (!isEmpty(debug->find("listen"))) return reject("experimental.debug.listen", "不能写");
  }
  if (!isEmpty(exp->find("v2ray_api"))) return reject("experimental.v2ray_api", "不能写");
  const ConfigNode* clash = objectAt(exp, "clash_api");
  if (!clash) return {};
  for (std::string_view key :
       {"external_ui", "external_ui_download_url", "external_ui_download_detour"}) {
    if (!isEmpty(clash->find(key)))
      return reject(fmt::format("experimental.clash_api.{}", key),
                    "不能写（会以管理员身份对外提供文件）");
  }
  const ConfigNode* ctl = clash->find("external_controller");
  if (!isEmpty(ctl) && !(ctl->isString() && loopbackHostPort(ctl->text())))
    return reject("experimental.clash_api.external_controller",
                  "只能是 127.0.0.1 / [::1] 上的端口");
  return {};
}

Status checkInbounds(const ConfigNode& root) {
  const ConfigNode* inbounds = root.find("inbounds");
  if (!inbounds || inbounds->isNull()) return {};
  if (!inbounds->isArray()) return reject("inbounds", "必须是数组");
  bool seenTun = false;
  const auto items = inbounds->items();
  for (size_t i = 0; i < items.size(); ++i) {
    const ConfigNode& in = items[i];
    const std::string field = indexed("inbounds", i);
    if (!in.isObject()) return reject(field, "必须是对象");
    const std::string_view type = stringAt(in, "type");
    bool allowed = false;
    for (std::string_view t : kInboundTypes) allowed = allowed || t == type;
    if (!allowed)
      return reject(
          field + ".type",
          fmt::format("不能是 {}（只能是 tun、mixed、socks、http、direct）", goQuote(type)));
    if (type == "tun") {
      if (seenTun) return reject(field, "最多一个 tun");
      seenTun = true;
      if (isTrueAt(&in, "auto_redirect")) return reject(field + ".auto_redirect", "不能开");
      // Refused when present at all, null included.
      for (std::string_view key : {"iproute2_table_index", "iproute2_rule_index"}) {
        if (in.find(key))
          return reject(fmt::format("{}.{}", field, key),
                        "不能写（用默认的，helper 收拾残留时按默认的删）");
      }
    } else {
      if (!loopbackHost(stringAt(in, "listen")))
        return reject(field + ".listen", "只能是 127.0.0.1 / ::1");
      if (isTrueAt(&in, "set_system_proxy"))
        return reject(field + ".set_system_proxy",
                      "不能开（系统代理由 helper 管，start 的 system_proxy）");
    }
  }
  return {};
}

Status checkOutboundsEndpoints(const ConfigNode& root) {
  if (const ConfigNode* outbounds = root.find("outbounds"); outbounds && outbounds->isArray()) {
    const auto items = outbounds->items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].isObject() && isType(items[i], "tor"))
        return reject(fmt::format("outbounds[{}].type", i),
                      "不能是 tor（会以管理员身份跑外面的程序）");
    }
  }
  if (const ConfigNode* endpoints = root.find("endpoints"); endpoints && endpoints->isArray()) {
    const auto items = endpoints->items();
    for (size_t i = 0; i < items.size(); ++i) {
      const ConfigNode& ep = items[i];
      if (!ep.isObject()) continue;
      if (isType(ep, "tailscale"))
        return reject(fmt::format("endpoints[{}].type", i),
                      "不能是 tailscale（会以管理员身份登录、改路由、开端口）");
      // A system WireGuard device is a second adapter, which neither the
      // one-tun rule nor the leftover clean-up knows.
      if (isType(ep, "wireguard") && isTrueAt(&ep, "system"))
        return reject(fmt::format("endpoints[{}].system", i),
                      "不能开（会以管理员身份再建一块系统网卡）");
      const ConfigNode* port = ep.find("listen_port");
      if (port && !port->isNull() && !isZeroNumber(port))
        return reject(fmt::format("endpoints[{}].listen_port", i),
                      "不能写（会以管理员身份在所有网卡上听）");
    }
  }
  return {};
}

Status checkPathString(std::string_view s, std::string_view field) {
  if (s.empty()) return {};
  if (!safeRelPath(s))
    return reject(std::string(field), fmt::format(fmt::runtime(kPathReason), goQuote(s)));
  if (namesHelperFile(s))
    return reject(std::string(field), fmt::format(fmt::runtime(kHelperFileReason), goQuote(s)));
  return {};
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

bool namesHelperFile(std::string_view p) {
  // Only a single segment can name a file at the top of the work directory
  // (safeRelPath leaves no "." or ".." segment).
  if (p.empty() || p.find('/') != std::string_view::npos) return false;
  // Windows drops trailing dots and spaces of the last segment.
  while (!p.empty() && (p.back() == '.' || p.back() == ' ')) p.remove_suffix(1);
  // NTFS upper-cases dotless i to I; the fold keeps it apart from i.
  std::string name;
  for (std::string_view rest = p; !rest.empty();) {
    const DecodedRune d = decodeRune(rest);
    rest.remove_prefix(d.size);
    appendUtf8(name, d.rune == U'\u0131' ? U'i' : d.rune);
  }
  for (std::string_view file : kHelperWorkFiles) {
    if (equalFold(name, file)) return true;
    // An 8.3 alias ("CONFIG~1.JSO") opens the same file: a "~" and the
    // first three letters of the file's extension.
    const size_t dot = name.rfind('.'), fileDot = file.rfind('.');
    if (dot != std::string::npos && fileDot != std::string_view::npos && name.find('~') < dot &&
        equalFold(std::string_view(name).substr(dot + 1), file.substr(fileDot + 1, 3)))
      return true;
  }
  return false;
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

// Whether the walk goes into a member's value once its visitor has seen it.
enum class Descend : uint8_t { into, past };

// Every member of the tree in key order, depth first, with its dotted path
// ("a.b[2].c"); the first error a visitor returns ends the walk.
using MemberVisitor =
    std::function<Result<Descend>(const ConfigMember& m, const std::string& path)>;
Status walkMembers(const ConfigNode& node, std::string_view path, const MemberVisitor& visit) {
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
      Result<Descend> next = visit(m, p);
      if (!next) return next.error();
      if (*next == Descend::past) continue;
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

Status walkPaths(const ConfigNode& node, std::string_view path) {
  return walkMembers(node, path,
                     [](const ConfigMember& m, const std::string& p) -> Result<Descend> {
                       if (m.key == "acme" && !isEmpty(&m.value))
                         return reject(p, std::string(kAcmeReason));
                       if (isPathKey(m.key)) {
                         if (Status s = checkPathValue(&m.value, p); !s) return s.error();
                         return Descend::past;
                       }
                       return Descend::into;
                     });
}

Status checkFilePaths(const ConfigNode& root) {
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
  if (const ConfigNode* cache = objectAt(objectAt(&root, "experimental"), "cache_file")) {
    if (Status s = checkPathValue(cache->find("path"), "experimental.cache_file.path"); !s)
      return s;
  }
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

Status checkLinuxRules(const ConfigNode& root) {
  return walkMembers(root, "", [](const ConfigMember& m, const std::string& p) -> Result<Descend> {
    if ((m.key == "routing_mark" || m.key == "default_mark") && !isEmpty(&m.value) &&
        !isZeroNumber(&m.value))
      return reject(p, std::string(kMarkReason));
    if ((m.key == "process_name" || m.key == "process_path" || m.key == "process_path_regex") &&
        !isEmpty(&m.value))
      return reject(p, std::string(kProcessRuleReason));
    return Descend::into;
  });
}

Status checkConfig(const ConfigNode& root, PolicyOs os) {
  if (Status s = checkLogServicesNtp(root); !s) return s;
  if (Status s = checkExperimental(root); !s) return s;
  if (Status s = checkInbounds(root); !s) return s;
  if (Status s = checkOutboundsEndpoints(root); !s) return s;
  if (Status s = walkPaths(root, ""); !s) return s;
  if (Status s = checkFilePaths(root); !s) return s;
  return os == PolicyOs::Linux ? checkLinuxRules(root) : Status();
}

Result<ConfigTree> parseConfig(std::string_view raw, PolicyOs os) {
  if (raw.empty() || trimSpace(raw) == "null") return reject("config", "没有给");
  if (raw.size() > kMaxConfigBytes)
    return reject("config", fmt::format("太大（{} 字节，最多 {}）", raw.size(), kMaxConfigBytes));
  Result<ConfigTree> tree = decodeConfigTree(raw);
  if (!tree) return tree;
  if (Status s = checkConfig(tree->root(), os); !s) return s.error();
  return tree;
}

// ---- Queries ----

std::string clashAddr(const ConfigNode& root) {
  const ConfigNode* e = root.find("experimental");
  if (!e || !e->isObject()) return "";
  const ConfigNode* c = e->find("clash_api");
  if (!c || !c->isObject()) return "";
  const ConfigNode* x = c->find("external_controller");
  if (!x || !x->isString()) return "";
  const std::string addr(trimSpace(x->text()));
  return splitHostPort(addr) ? addr : "";
}

const ConfigNode* tunInbound(const ConfigNode& root) {
  const ConfigNode* in = root.find("inbounds");
  if (!in || !in->isArray()) return nullptr;
  for (const ConfigNode& el : in->items()) {
    if (!el.isObject()) continue;
    const ConfigNode* t = el.find("type");
    if (t && t->isString() && t->text() == "tun") return &el;
  }
  return nullptr;
}

std::string waitWhole(const ConfigNode& root) { return tunInbound(root) ? "全局 TUN" : ""; }

std::vector<std::string> startNotes(const ConfigNode& root) {
  std::vector<std::string> notes;
  const std::string addr = clashAddr(root);
  if (!addr.empty()) {
    const ConfigNode* clash = objectAt(objectAt(&root, "experimental"), "clash_api");
    const ConfigNode* secret = clash ? clash->find("secret") : nullptr;
    if (!secret || !secret->isString() || secret->text().empty())
      notes.push_back(fmt::format(
          "Clash API（{}）没设 secret：这台电脑上的每个用户都能连上它，看到连接、切换出站；"
          "access_control_allow_origin 没设时（默认 *），用户打开的任何网页也能；"
          "设了 secret 就只有带着它的才能用",
          addr));
  }
  return notes;
}

}  // namespace kh
