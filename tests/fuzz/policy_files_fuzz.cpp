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

// What Windows would open as a device or load as code, on the lower-cased
// name.
bool windowsUnsafe(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string last;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    last = name.substr(start, slash == name.npos ? name.npos : slash - start);
    const std::string stem = last.substr(0, last.find('.'));
    for (const char* d : {"con", "prn", "aux", "nul"})
      if (stem == d) return true;
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
        stem[3] >= '0' && stem[3] <= '9')
      return true;
    if (slash == name.npos) break;
    start = slash + 1;
  }
  while (!last.empty() && last.back() == '.') last.pop_back();
  for (const char* ext :
       {".dll", ".exe", ".com", ".scr", ".cpl", ".ocx", ".drv", ".sys", ".efi", ".mui"})
    if (last.ends_with(ext)) return true;
  return false;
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
                rej->reason == "不能叫 config.json" || rej->reason == "不是 base64" ||
                rej->reason == "不能用设备名，也不能是可执行文件",
            "entry reasons");
    }
    return 0;
  }

  check(r->size() == files.size() && files.size() <= kh::kMaxFiles, "every entry kept");
  size_t total = 0;
  for (const auto& [name, bytes] : *r) {
    check(kh::safeRelPath(name) && name.size() <= kh::kMaxFileNameBytes, "safe name");
    check(name != "config.json" && !name.starts_with("config.json/"), "not config.json");
    check(!windowsUnsafe(name), "no device or executable name");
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
