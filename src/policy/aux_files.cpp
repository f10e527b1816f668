// The auxiliary files sent with a configuration.
#include <fmt/format.h>

#include "base/base64.h"
#include "policy/policy.h"

namespace kh {

namespace {

bool nameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// ^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$ over the whole name (a final line
// feed is just another byte outside the class).
bool matchesNamePattern(std::string_view name) {
  bool segmentEmpty = true;
  for (char c : name) {
    if (c == '/') {
      if (segmentEmpty) return false;
      segmentEmpty = true;
    } else if (nameByte(c)) {
      segmentEmpty = false;
    } else {
      return false;
    }
  }
  return !segmentEmpty;
}

}  // namespace

Result<FileMap> decodeFiles(const FileMap& files) {
  if (files.size() > kMaxFiles) return reject("files", fmt::format("最多 {} 个", kMaxFiles));
  FileMap out;
  size_t total = 0;
  for (const auto& [name, content] : files) {
    std::string field = "files[" + name + "]";
    if (name.size() > kMaxFileNameBytes || !matchesNamePattern(name) || !safeRelPath(name))
      return reject(std::move(field), "名字只能用字母、数字、. _ - 和 /，不能有 ..");
    if (name == "config.json" || name.starts_with("config.json/"))
      return reject(std::move(field), "不能叫 config.json");
    std::optional<std::string> bytes = base64Decode(content, /*skipLineBreaks=*/true);
    if (!bytes) return reject(std::move(field), "不是 base64");
    total += bytes->size();
    if (total > kMaxFilesTotalBytes)
      return reject("files", fmt::format("合起来太大（最多 {} 字节）", kMaxFilesTotalBytes));
    out.emplace(name, std::move(*bytes));
  }
  return out;
}

}  // namespace kh
