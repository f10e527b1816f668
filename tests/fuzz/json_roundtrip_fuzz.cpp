// Whatever parses survives writing, compacting and indenting unchanged as a
// tree, and the writer's output is always safe, canonical JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

using namespace kh::json;

void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// The writer's promises: no raw control bytes, HTML-special bytes or JS
// line separators, and nothing that is not UTF-8 (U+FFFD stands in).
void checkSafe(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    check(b >= 0x20 && b != '<' && b != '>' && b != '&', "no raw special bytes");
    if (b == 0xE2 && i + 2 < s.size())
      check(!(s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')),
            "no raw U+2028/U+2029");
  }
}

std::string write(const Value& v) {
  Writer w;
  w.value(v);
  kh::Result<std::string> s = w.finish();
  check(s.has_value(), "writing a parsed tree succeeds");
  return *s;
}

void decodeAll(const Value& v) {
  for (const auto& [key, _] : v.members()) {
    std::string s;
    bool b = false;
    int i = 0;
    int64_t i64 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    double d = 0;
    std::optional<int> oi;
    std::vector<std::string> vs;
    std::vector<int64_t> vi;
    Raw raw;
    Value val;
    (void)Fields(v, "").get(key, s).status();
    (void)Fields(v, "").get(key, b).status();
    (void)Fields(v, "").get(key, i).status();
    (void)Fields(v, "").get(key, i64).status();
    (void)Fields(v, "").get(key, u32).status();
    (void)Fields(v, "").get(key, u64).status();
    (void)Fields(v, "").get(key, d).status();
    (void)Fields(v, "").get(key, oi).status();
    (void)Fields(v, "").get(key, vs).status();
    (void)Fields(v, "").get(key, vi).status();
    check(Fields(v, "").get(key, raw).status().has_value(), "raw always decodes");
    check(Fields(v, "").get(key, val).status().has_value(), "value always decodes");
    const Value* m = v.find(key);
    if (!m->isNull()) {
      check(raw.text == m->raw(), "raw is the member's source text");
      check(val == *m, "value copy is equal");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kh::Result<Value> parsed = parse(in);
  if (!parsed) {
    check(!compact(in).has_value() && !indent(in).has_value(), "bad input stays bad");
    Writer w;
    w.beginArray().raw(in).endArray();
    check(!w.ok() && w.text() == "[", "invalid raw writes nothing");
    return 0;
  }
  const Value& v = *parsed;

  const std::string written = write(v);
  checkSafe(written);
  kh::Result<Value> again = parse(written);
  check(again.has_value() && *again == v, "parse(write(x)) == x");
  check(write(*again) == written, "writing is deterministic");

  kh::Result<std::string> compacted = compact(in);
  check(compacted.has_value(), "compact accepts what parse does");
  checkSafe(*compacted);
  kh::Result<Value> fromCompact = parse(*compacted);
  check(fromCompact.has_value() && *fromCompact == v, "compact keeps the tree");
  check(compact(*compacted).value_or("") == *compacted, "compact is idempotent");

  kh::Result<std::string> pretty = indent(written);
  check(pretty.has_value(), "indent accepts written text");
  kh::Result<Value> fromPretty = parse(*pretty);
  check(fromPretty.has_value() && *fromPretty == v, "indent keeps the tree");
  check(compact(*pretty).value_or("") == written, "compact undoes indent");
  kh::Result<std::string> prettyIn = indent(in);
  check(prettyIn.has_value() && parse(*prettyIn).has_value() && *parse(*prettyIn) == v,
        "indent of the input keeps the tree");

  if (v.isObject()) decodeAll(v);
  return 0;
}
