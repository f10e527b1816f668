#include "base/winpath.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf.h"

namespace kh {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool hasPrefixFoldAscii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (isSep(a) && isSep(b)) continue;
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The end of "\\host\share" style prefixes: two more elements after skip.
size_t uncLen(std::string_view p, size_t skip) {
  size_t count = 0;
  for (size_t i = skip; i < p.size(); ++i) {
    if (isSep(p[i])) {
      if (++count == 2) return i;
    }
  }
  return p.size();
}

// Byte length of the prefix of s that equals prefix under case folding, or
// npos. Rune by rune, since a case variant can have another UTF-8 length.
size_t foldPrefixLen(std::string_view s, std::string_view prefix) {
  size_t i = 0;
  while (!prefix.empty()) {
    if (i >= s.size()) return std::string_view::npos;
    DecodedRune a = decodeRune(s.substr(i));
    DecodedRune b = decodeRune(prefix);
    if (normKey(encodeUtf8(a.rune)) != normKey(encodeUtf8(b.rune))) return std::string_view::npos;
    i += a.size;
    prefix.remove_prefix(b.size);
  }
  return i;
}

}  // namespace

size_t winVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !isSep(p[0])) return 0;
  if (hasPrefixFoldAscii(p, "\\\\.\\UNC\\")) return uncLen(p, 8);
  if (hasPrefixFoldAscii(p, "\\\\.") || hasPrefixFoldAscii(p, "\\\\?") ||
      hasPrefixFoldAscii(p, "\\??")) {
    if (p.size() == 3) return 3;
    if (!isSep(p[3])) return uncLen(p, 2);
    // The element after the device prefix belongs to the volume, so
    // "\\?\C:\" keeps its separator.
    for (size_t i = 4; i < p.size(); ++i)
      if (isSep(p[i])) return i;
    return p.size();
  }
  if (p.size() >= 2 && isSep(p[1])) return uncLen(p, 2);
  return 0;
}

std::string cleanWinPath(std::string_view original) {
  const size_t volLen = winVolumeLen(original);
  std::string vol(original.substr(0, volLen));
  for (char& c : vol)
    if (c == '/') c = '\\';
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen <= 1 || !isSep(original[0]) || !isSep(original[1])) vol.append(1, '.');
    return vol;
  }
  const bool rooted = isSep(path[0]);
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '\\';
    r = dotdot = 1;
  }
  const size_t n = path.size();
  while (r < n) {
    if (isSep(path[r]) || (path[r] == '.' && (r + 1 == n || isSep(path[r + 1])))) {
      ++r;  // a separator or a "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !isSep(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  vol.append(out);
  return vol;
}

bool SamePath(std::string_view a, std::string_view b) {
  return equalFold(cleanWinPath(a), cleanWinPath(b));
}

Result<std::vector<std::string>> levelsBelow(std::string_view dirIn, std::string_view rootIn) {
  const std::string dir = cleanWinPath(dirIn);
  const std::string root = cleanWinPath(rootIn);
  std::string prefix = root;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  const size_t at = foldPrefixLen(dir, prefix);
  if (at == std::string_view::npos || at >= dir.size())
    return Error(fmt::format("{} 不在 {} 下面", dir, root));
  std::vector<std::string> levels;
  std::string cur = root;
  std::string_view rest = std::string_view(dir).substr(at);
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {
      if (cur.empty() || cur.back() != '\\') cur += '\\';
      cur += part;
      levels.push_back(cur);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return levels;
}

}  // namespace kh
