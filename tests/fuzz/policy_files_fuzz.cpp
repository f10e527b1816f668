// decodeFiles on any file set: entries are NUL-separated name / content
// pairs. It never crashes, fails only with its designed rejections, and what
// it accepts is a safe name set whose contents encode back to themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "policy/policy.h"

namespace {

void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kh::FileMap files;
  while (!in.empty()) {
    size_t a = in.find('\0');
    std::string_view name = in.substr(0, a);
    in = a == in.npos ? std::string_view() : in.substr(a + 1);
    size_t b = in.find('\0');
    std::string_view content = in.substr(0, b);
    in = b == in.npos ? std::string_view() : in.substr(b + 1);
    files[std::string(name)] = std::string(content);
  }

  kh::Result<kh::FileMap> r = kh::decodeFiles(files);
  if (!r) {
    const kh::Rejection* rej = kh::findRejection(r.error());
    check(rej != nullptr, "only rejections");
    check(r.error().message() == rej->field + " " + rej->reason, "error text");
    if (rej->field == "files") {
      check(rej->reason == "最多 64 个" || rej->reason == "合起来太大（最多 12582912 字节）",
            "set reasons");
    } else {
      check(rej->field.starts_with("files[") && rej->field.ends_with("]"), "entry field");
      const std::string name = rej->field.substr(6, rej->field.size() - 7);
      check(files.count(name) == 1, "field names an entry");
      check(rej->reason == "名字只能用字母、数字、. _ - 和 /，不能有 .." ||
                rej->reason == "不能叫 config.json" || rej->reason == "不是 base64",
            "entry reasons");
    }
    return 0;
  }

  check(r->size() == files.size() && files.size() <= kh::kMaxFiles, "every entry kept");
  size_t total = 0;
  for (const auto& [name, bytes] : *r) {
    check(kh::safeRelPath(name) && name.size() <= kh::kMaxFileNameBytes, "safe name");
    check(name != "config.json" && !name.starts_with("config.json/"), "not config.json");
    for (char c : name)
      check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-' || c == '/',
            "name alphabet");
    const std::string text = withoutLineBreaks(files.at(name));
    const std::string again = kh::base64Encode(bytes);
    check(again.size() == text.size(), "content length matches its bytes");
    check(kh::base64Decode(again) == bytes, "bytes survive a round trip");
    total += bytes.size();
  }
  check(total <= kh::kMaxFilesTotalBytes, "total within the limit");
  return 0;
}
