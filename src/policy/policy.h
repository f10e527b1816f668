// The configuration policy: strict decoding of the App's sing-box
// configuration into a tree, the rules that configuration must pass before
// it runs with LocalSystem rights, and the checks on its auxiliary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kh {

// ---- Rejections ----

// A policy breach: where (a configuration path, "config" or "files") and
// why. Travels as the payload of an ErrorKind::Rejection error whose message
// is field, one space, reason.
struct Rejection {
  std::string field;
  std::string reason;
  std::string text() const { return field + " " + reason; }
};

Error reject(std::string field, std::string reason);

// The rejection carried by e or anything it wraps; nullptr for other errors.
const Rejection* findRejection(const Error& e);

// parent + "." + key, or key alone at the top.
std::string joinField(std::string_view parent, std::string_view key);

// ---- Configuration tree ----

inline constexpr size_t kMaxConfigBytes = 4194304;

struct ConfigMember;

// One node of a decoded configuration. Object keys are normalised (normKey)
// and kept in byte order; numbers keep their text. Nodes live in the arena of
// their ConfigTree and are valid as long as any copy of it is.
class ConfigNode {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  ConfigNode() = default;

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  // True only for the boolean true.
  bool isTrue() const { return kind_ == Kind::Bool && bool_; }
  // A string's decoded text or a number's text; empty for everything else.
  std::string_view text() const;
  // Empty unless an array / an object.
  std::span<const ConfigNode> items() const;
  std::span<const ConfigMember> members() const;
  // The member under a normalised key, or nullptr (also for non-objects).
  const ConfigNode* find(std::string_view key) const;

 private:
  friend class TreeDecoder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  uint32_t size_ = 0;
  const void* data_ = nullptr;
};

struct ConfigMember {
  std::string_view key;
  ConfigNode value;
};

namespace detail {
class TreeArena;
}

// A decoded configuration: its root and the memory the nodes live in. Copies
// share the (immutable) nodes.
class ConfigTree {
 public:
  ConfigTree() = default;
  const ConfigNode& root() const { return root_; }
  // Bytes held by the nodes, keys and texts.
  size_t allocatedBytes() const;

 private:
  friend class TreeDecoder;
  std::shared_ptr<const detail::TreeArena> arena_;
  ConfigNode root_;
};

// ---- Decoding ----

// The whole text as one JSON object with no two keys equal after normKey in
// any object. Every failure is a rejection (Field "config" or the path of a
// duplicate key).
Result<ConfigTree> decodeConfigTree(std::string_view raw);

// One value from the tokenizer. path is the field path of that value (empty
// at the top). Duplicate keys and too deep nesting are rejections; the
// tokenizer's errors come back unchanged.
Result<ConfigTree> decodeTreeValue(json::Tokenizer& tok, std::string_view path);

// Deepest nesting decodeTreeValue accepts (the tokenizer's own bound).
inline constexpr size_t kMaxConfigDepth = json::kMaxDepth;

// ---- Rules ----

// Whose rules: on Linux sing-box can do more that gets round the helper
// than on Windows (checkLinuxRules).
enum class PolicyOs : uint8_t { Windows, Linux };
// This program's own (policy_windows.cpp, policy_linux.cpp).
PolicyOs policyOs();

// Size limit, strict decoding, then checkConfig. The tree's root is an object.
Result<ConfigTree> parseConfig(std::string_view raw, PolicyOs os = policyOs());

// The first broken rule of the configuration, in the rules' order; on
// Linux checkLinuxRules after all the others.
Status checkConfig(const ConfigNode& root, PolicyOs os = policyOs());

// Over the whole tree, keys in byte order, depth first: no socket mark
// (route.default_mark, routing_mark of any dial fields) other than 0, which
// would let sing-box's connections pass other programs' routing and
// firewall rules that match marks, and no process rule (process_name,
// process_path, process_path_regex, in route and DNS rules and inline
// rule-sets), which sing-box as an unprivileged user cannot evaluate.
Status checkLinuxRules(const ConfigNode& root);

// Over the whole tree, keys in byte order, depth first: no non-empty "acme"
// member anywhere, and every member whose key names a file or directory
// (isPathKey) holds a safe relative path. path is the node's walked path
// (empty at the top).
Status walkPaths(const ConfigNode& node, std::string_view path);

// The "path" members that name files (route.rule_set[], experimental.
// cache_file, dns.servers[] of type hosts), in that order: each a safe
// relative path.
Status checkFilePaths(const ConfigNode& root);

// Absent (nullptr), null, "" and safe relative paths pass; arrays are
// checked element by element.
Status checkPathValue(const ConfigNode* node, std::string_view field);

// A non-empty "/"-separated path that stays inside the directory it is
// resolved against: no root, drive, backslash, colon, NUL, "~", "$"
// (environment expansion), empty, "." or ".." segment.
bool safeRelPath(std::string_view p);

// Files the helper itself writes in the work directory.
inline constexpr std::string_view kHelperWorkFiles[] = {"config.json"};

// Whether a safe relative path opens one of kHelperWorkFiles on Windows:
// letter case ignored as NTFS ignores it, trailing dots and spaces dropped,
// 8.3 aliases included.
bool namesHelperFile(std::string_view p);

// "localhost", or an IP literal (optionally bracketed) of the loopback
// interface.
bool loopbackHost(std::string_view host);
// host:port with a non-empty port and a loopbackHost host.
bool loopbackHostPort(std::string_view hostPort);

// Absent, null, false, "", [] or {}.
bool isEmpty(const ConfigNode* node);
// A number written exactly "0".
bool isZeroNumber(const ConfigNode* node);
// An object whose "type" is a string equal to name ignoring case.
bool isType(const ConfigNode& obj, std::string_view name);
// A normalised key whose value names a file or directory.
bool isPathKey(std::string_view key);

// ---- Queries the Core makes of an accepted configuration ----

// The Clash API address (experimental.clash_api.external_controller,
// trimmed as the check above trimmed it) when it splits into host and port,
// else "".
std::string clashAddr(const ConfigNode& root);
// The first inbound of type "tun", or nullptr.
const ConfigNode* tunInbound(const ConfigNode& root);
// Why a start waits its whole wait instead of polling the Clash API ("全局
// TUN" with a tun inbound), or "" when it need not.
std::string waitWhole(const ConfigNode& root);
// Lines for the run's log about what the accepted configuration exposes
// (a Clash API without a secret).
std::vector<std::string> startNotes(const ConfigNode& root);

// ---- Auxiliary files ----

inline constexpr size_t kMaxFiles = 64;
inline constexpr size_t kMaxFileNameBytes = 200;
inline constexpr size_t kMaxFilesTotalBytes = 12582912;

using FileMap = std::map<std::string, std::string>;

// Names checked and base64 contents decoded; the first failure is a
// rejection.
Result<FileMap> decodeFiles(const FileMap& files);

}  // namespace kh
