#include "base/cmdline.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/goquote.h"
#include "base/unicode.h"

namespace kh {

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false, hasSpace = false;
  for (char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  if (hasSpace) out += '"';
  if (!needsBackslash) {
    out += arg;
    out += '"';
    return out;
  }
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes only mean something in front of a quote.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string quoteCmd(std::string_view program, const std::vector<std::string>& args) {
  std::string out = quoteArg(program);
  for (const std::string& a : args) {
    out += ' ';
    out += quoteArg(a);
  }
  return out;
}

std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: a quote, and still quoted
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
}

namespace {

std::string_view envName(std::string_view kv) {
  size_t eq = kv.find('=', kv.empty() || kv[0] != '=' ? 0 : 1);
  return eq == std::string_view::npos ? std::string_view() : kv.substr(0, eq);
}

}  // namespace

Result<std::vector<std::string>> childEnvironment(const std::vector<std::string>& env,
                                                  std::string_view systemRoot) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;  // folded names, from the end
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    const std::string_view name = envName(kv);
    if (name.empty() || kv.find('\0') != std::string::npos)
      return Error(fmt::format("环境变量不对：{}", goQuote(kv)));
    std::string key = normKey(name);
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == key;
    if (dup) continue;
    seen.push_back(std::move(key));
    kept.push_back(kv);
  }
  std::reverse(kept.begin(), kept.end());
  bool hasRoot = false;
  for (const auto& s : seen) hasRoot = hasRoot || s == "systemroot";
  if (!hasRoot && !systemRoot.empty()) kept.push_back("SYSTEMROOT=" + std::string(systemRoot));
  return kept;
}

}  // namespace kh
