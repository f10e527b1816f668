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

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalLower(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lowerWord[i]) return false;
  return true;
}

// Windows opens the device, not a file, for these names whatever follows
// the first dot ("nul.txt" is NUL).
bool deviceName(std::string_view segment) {
  const std::string_view stem = segment.substr(0, segment.find('.'));
  for (std::string_view d : {"con", "prn", "aux", "nul"})
    if (equalLower(stem, d)) return true;
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9')
    return equalLower(stem.substr(0, 3), "com") || equalLower(stem.substr(0, 3), "lpt");
  return false;
}

// The child runs as LocalSystem in the directory the files land in, and the
// loader searches that directory for libraries it loads by name: no code
// may arrive there. Windows drops trailing dots from a name.
bool executableName(std::string_view segment) {
  while (!segment.empty() && segment.back() == '.') segment.remove_suffix(1);
  for (std::string_view ext :
       {".dll", ".exe", ".com", ".scr", ".cpl", ".ocx", ".drv", ".sys", ".efi", ".mui"})
    if (segment.size() >= ext.size() &&
        equalLower(segment.substr(segment.size() - ext.size()), ext))
      return true;
  return false;
}

bool unsafeForWindows(std::string_view name) {
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash - start);
    if (deviceName(segment)) return true;
    if (slash == std::string_view::npos) return executableName(segment);
    start = slash + 1;
  }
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
    if (unsafeForWindows(name)) return reject(std::move(field), "不能用设备名，也不能是可执行文件");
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
