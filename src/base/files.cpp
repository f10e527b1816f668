#include "base/files.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/trim.h"

namespace kh {

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/' || dir.back() == '\\') return dir + std::string(name);
  return dir + pathSeparator() + std::string(name);
}

std::string localPath(std::string_view rel) {
  std::string out(rel);
  std::replace(out.begin(), out.end(), '/', pathSeparator());
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteSteps& steps) {
  Status st;
  for (unsigned n = 0; n < kAtomicWriteTries; ++n) {
    const std::string tmp = steps.name(n);
    // A name taken is somebody else's: left alone, the next one tried.
    st = steps.create(tmp, data);
    if (!st && st.error().is(ErrorKind::Exists)) continue;
    // Nothing was written, nothing is renamed.
    if (!st) return st;
    st = renameReplace(tmp, path);
    if (!st) (void)removeFile(tmp);
    return st;
  }
  return st;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  const std::string stem = path + ".tmp-" + std::to_string(currentProcessId()) + "-";
  AtomicWriteSteps steps;
  steps.name = [&](unsigned) { return stem + std::to_string(counter++); };
  return writeFileAtomic(path, data, steps);
}

namespace {

// A decimal pid, a line end and room for stray spaces.
constexpr size_t kPidFileLimit = 64;

}  // namespace

void writePidFile(const std::string& path, int pid) {
  (void)writeFile(path, std::to_string(pid) + "\n");
}

void removePidFile(const std::string& path) { (void)removeFile(path); }

void removePidFileIf(const std::string& path, int pid) {
  Result<std::string> text = readRegularFile(path, kPidFileLimit);
  if (!text) return;
  if (trimAsciiSpace(*text) == std::to_string(pid)) removePidFile(path);
}

std::optional<int> readPidFile(const std::string& path) {
  Result<std::string> text = readRegularFile(path, kPidFileLimit);
  if (!text) return std::nullopt;
  const std::string_view t = trimAsciiSpace(*text);
  if (t.empty() || t.size() > 10) return 0;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= INT32_MAX ? static_cast<int>(v) : 0;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  if (slash == 0) return path.substr(0, 1);
  // Keep "C:\" whole.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

}  // namespace kh
