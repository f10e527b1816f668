// Strict decoding of the configuration into a ConfigTree.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/unicode.h"
#include "policy/policy.h"

namespace kh {

namespace detail {

// Bump allocator for one tree: nodes, member arrays and texts are written
// once and freed together, which keeps a decoded tree close to the size of
// its text and its decoding free of per-node allocations.
class TreeArena {
 public:
  void* allocate(size_t n, size_t align) {
    size_t pad = padding(align);
    if (n + pad > left_) {
      if (n + align > kMaxBlock / 4) {
        // A big array gets a block of its own; the current one stays open.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
        bytes_ += n;
        return blocks_.back().get();
      }
      newBlock(n + align);
      pad = padding(align);
    }
    char* p = cur_ + pad;
    cur_ = p + n;
    left_ -= n + pad;
    return p;
  }

  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kMinBlock = 4096;
  static constexpr size_t kMaxBlock = size_t{256} * 1024;

  size_t padding(size_t align) const {
    return (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
  }

  void newBlock(size_t need) {
    const size_t size = std::max(next_, need);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    bytes_ += size;
    cur_ = blocks_.back().get();
    left_ = size;
    next_ = std::min(next_ * 2, kMaxBlock);
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
  size_t next_ = kMinBlock;
};

}  // namespace detail

// ---- Rejections ----

Error reject(std::string field, std::string reason) {
  Rejection r{std::move(field), std::move(reason)};
  std::string text = r.text();
  return Error::withPayload(ErrorKind::Rejection, std::move(text), std::move(r));
}

const Rejection* findRejection(const Error& e) {
  return e.payload<Rejection>(ErrorKind::Rejection);
}

std::string joinField(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent).append(".").append(key);
  return out;
}

// ---- ConfigNode ----

std::string_view ConfigNode::text() const {
  if (kind_ != Kind::String && kind_ != Kind::Number) return {};
  return {static_cast<const char*>(data_), size_};
}

std::span<const ConfigNode> ConfigNode::items() const {
  if (kind_ != Kind::Array) return {};
  return {static_cast<const ConfigNode*>(data_), size_};
}

std::span<const ConfigMember> ConfigNode::members() const {
  if (kind_ != Kind::Object) return {};
  return {static_cast<const ConfigMember*>(data_), size_};
}

const ConfigNode* ConfigNode::find(std::string_view key) const {
  auto m = members();
  if (m.size() <= 8) {
    for (const auto& e : m)
      if (e.key == key) return &e.value;
    return nullptr;
  }
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const ConfigMember& e, std::string_view k) { return e.key < k; });
  return it != m.end() && it->key == key ? &it->value : nullptr;
}

size_t ConfigTree::allocatedBytes() const { return arena_ ? arena_->bytes() : 0; }

// ---- Decoder ----

namespace {

constexpr std::string_view kDuplicateReason =
    "跟 {} 重复了（sing-box 读键名不分大小写，重复的键会合并成跟这里查的不一样的配置）";
constexpr std::string_view kTooDeepReason = "嵌套太深（最多 {} 层）";
constexpr std::string_view kTooBigReason = "太大（{} 字节，最多 {}）";
// Objects with more members than this index their keys for the duplicate test.
constexpr uint32_t kLinearMembers = 8;

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

class TreeDecoder {
 public:
  TreeDecoder(json::Tokenizer& tok, std::string_view base)
      : tok_(tok), base_(base), arena_(std::make_shared<detail::TreeArena>()) {}

  Result<ConfigTree> run() {
    if (tok_.input().size() > std::numeric_limits<uint32_t>::max())
      return reject("config", fmt::format(fmt::runtime(kTooBigReason), tok_.input().size(),
                                          std::numeric_limits<uint32_t>::max()));
    Result<ConfigNode> root = decode();
    if (!root) return root.error();
    ConfigTree t;
    t.arena_ = std::move(arena_);
    t.root_ = *root;
    return t;
  }

 private:
  struct Pending {
    std::string_view key;      // normalised, in the arena
    std::string_view written;  // as written (the same view when equal)
    ConfigNode value;
  };
  struct Frame {
    bool object = false;
    uint32_t start = 0;  // first index in members_ / items_
    uint32_t count = 0;  // members whose key was read / complete items
    std::unique_ptr<std::unordered_map<std::string_view, uint32_t>> index;
  };
  struct Opened {
    bool container = false;
    ConfigNode node;  // the scalar when !container
  };

  // One value, without recursion: containers are frames on a stack.
  Result<ConfigNode> decode() {
    Result<Opened> o = openValue();
    if (!o) return o.error();
    if (!o->container) return o->node;
    for (;;) {
      Result<char> c = tok_.peek();
      if (c && *c != ']' && *c != '}') {
        if (frames_.back().object) {
          if (Status s = readKey(); !s) return s.error();
        }
        o = openValue();
        if (!o) return o.error();
        if (!o->container) place(o->node);
        continue;
      }
      // The closer, or the error the peek found.
      if (Result<json::Token> t = tok_.next(); !t) return t.error();
      ConfigNode done = finish(frames_.back());
      frames_.pop_back();
      if (frames_.empty()) return done;
      place(done);
    }
  }

  Result<Opened> openValue() {
    if (tok_.depth() >= kMaxConfigDepth) {
      Result<char> c = tok_.peek();
      if (c && (*c == '{' || *c == '['))
        return reject("config", fmt::format(fmt::runtime(kTooDeepReason), kMaxConfigDepth));
    }
    Result<json::Token> t = tok_.next();
    if (!t) return t.error();
    Opened o;
    switch (t->kind) {
      case json::TokenKind::BeginObject:
      case json::TokenKind::BeginArray: {
        Frame f;
        f.object = t->kind == json::TokenKind::BeginObject;
        f.start = static_cast<uint32_t>(f.object ? members_.size() : items_.size());
        frames_.push_back(std::move(f));
        o.container = true;
        return o;
      }
      case json::TokenKind::String:
      case json::TokenKind::Number:
      case json::TokenKind::True:
      case json::TokenKind::False:
      case json::TokenKind::Null:
        o.node = scalar(t->kind, t->text);
        return o;
      case json::TokenKind::EndObject:
      case json::TokenKind::EndArray:
        return Error(fmt::format("多了一个 {}", t->text));
      case json::TokenKind::Key:
      case json::TokenKind::End:
        break;
    }
    return Error(fmt::format("这里应该是一个值（不是 {}）", json::tokenKindName(t->kind)));
  }

  Status readKey() {
    Result<json::Token> t = tok_.next();
    if (!t) return t.error();
    const std::string_view written = t->text;
    std::string_view norm;
    if (isAscii(written)) {
      char* p = static_cast<char*>(arena_->allocate(written.size(), 1));
      for (size_t i = 0; i < written.size(); ++i) {
        char ch = written[i];
        p[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch;
      }
      norm = {p, written.size()};
    } else {
      norm = arena_->copy(normKey(written));
    }

    Frame& f = frames_.back();
    const Pending* earlier = nullptr;
    if (f.index) {
      if (auto it = f.index->find(norm); it != f.index->end()) earlier = &members_[it->second];
    } else {
      for (size_t i = f.start; i < members_.size(); ++i)
        if (members_[i].key == norm) {
          earlier = &members_[i];
          break;
        }
    }
    if (earlier) {
      const std::string path = pathOf(frames_.size() - 1);
      return reject(joinField(path, written),
                    fmt::format(fmt::runtime(kDuplicateReason), joinField(path, earlier->written)));
    }

    Pending m;
    m.key = norm;
    m.written = written == norm ? norm : written_.copy(written);
    members_.push_back(m);
    ++f.count;
    if (f.index) {
      f.index->emplace(norm, static_cast<uint32_t>(members_.size() - 1));
    } else if (f.count > kLinearMembers) {
      f.index = std::make_unique<std::unordered_map<std::string_view, uint32_t>>();
      for (size_t i = f.start; i < members_.size(); ++i)
        f.index->emplace(members_[i].key, static_cast<uint32_t>(i));
    }
    return {};
  }

  void place(const ConfigNode& n) {
    Frame& f = frames_.back();
    if (f.object) {
      members_.back().value = n;
    } else {
      items_.push_back(n);
      ++f.count;
    }
  }

  ConfigNode finish(Frame& f) {
    ConfigNode n;
    n.size_ = f.count;
    if (f.object) {
      n.kind_ = ConfigNode::Kind::Object;
      auto first = members_.begin() + f.start;
      std::sort(first, members_.end(),
                [](const Pending& a, const Pending& b) { return a.key < b.key; });
      if (f.count > 0) {
        auto* out = static_cast<ConfigMember*>(
            arena_->allocate(sizeof(ConfigMember) * f.count, alignof(ConfigMember)));
        for (uint32_t i = 0; i < f.count; ++i)
          new (out + i) ConfigMember{first[i].key, first[i].value};
        n.data_ = out;
      }
      members_.erase(first, members_.end());
    } else {
      n.kind_ = ConfigNode::Kind::Array;
      auto first = items_.begin() + f.start;
      if (f.count > 0) {
        auto* out = static_cast<ConfigNode*>(
            arena_->allocate(sizeof(ConfigNode) * f.count, alignof(ConfigNode)));
        std::uninitialized_copy(first, items_.end(), out);
        n.data_ = out;
      }
      items_.erase(first, items_.end());
    }
    return n;
  }

  // The field path of the container on frame k, as the duplicate rejection
  // names it: keys as written, "[i]" for array elements.
  std::string pathOf(size_t k) const {
    std::string p(base_);
    for (size_t i = 0; i < k; ++i) {
      const Frame& f = frames_[i];
      if (f.object)
        p = joinField(p, members_[f.start + f.count - 1].written);
      else
        p += fmt::format("[{}]", f.count);
    }
    return p;
  }

  ConfigNode scalar(json::TokenKind kind, std::string_view text) {
    ConfigNode n;
    switch (kind) {
      case json::TokenKind::String:
      case json::TokenKind::Number: {
        std::string_view s = arena_->copy(text);
        n.kind_ =
            kind == json::TokenKind::String ? ConfigNode::Kind::String : ConfigNode::Kind::Number;
        n.data_ = s.data();
        n.size_ = static_cast<uint32_t>(s.size());
        break;
      }
      case json::TokenKind::True:
      case json::TokenKind::False:
        n.kind_ = ConfigNode::Kind::Bool;
        n.bool_ = kind == json::TokenKind::True;
        break;
      default:
        break;
    }
    return n;
  }

  json::Tokenizer& tok_;
  std::string_view base_;
  std::shared_ptr<detail::TreeArena> arena_;
  detail::TreeArena written_;  // keys as written that differ from their norm
  std::vector<Frame> frames_;
  std::vector<Pending> members_;
  std::vector<ConfigNode> items_;
};

Result<ConfigTree> decodeTreeValue(json::Tokenizer& tok, std::string_view path) {
  return TreeDecoder(tok, path).run();
}

Result<ConfigTree> decodeConfigTree(std::string_view raw) {
  json::Tokenizer tok(raw);
  Result<ConfigTree> tree = decodeTreeValue(tok, "");
  if (!tree) {
    if (findRejection(tree.error())) return tree.error();
    return reject("config", "不是合法的 JSON：" + tree.error().message());
  }
  if (Result<json::Token> t = tok.next(); !t || t->kind != json::TokenKind::End)
    return reject("config", "后面还有别的内容（只能是一个 JSON 对象）");
  if (!tree->root().isObject()) return reject("config", "必须是 JSON 对象");
  return tree;
}

}  // namespace kh
