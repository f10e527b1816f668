#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kh {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kBad = 0xFF;
constexpr uint8_t kPad = 0xFE;
constexpr uint8_t kBreak = 0xFD;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['='] = kPad;
  t['\r'] = kBreak;
  t['\n'] = kBreak;
  return t;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64DecodeText(std::string_view text, bool skipLineBreaks) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current group
  int pads = 0;  // '=' seen; once non-zero only more '=' (or breaks) may follow
  auto wrongAt = [](size_t i) { return Error(fmt::format("第 {} 个字节不对", i + 1)); };
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v == kBreak) {
      if (skipLineBreaks) continue;
      return wrongAt(i);
    }
    if (v == kBad) return wrongAt(i);
    if (v == kPad) {
      // Padding may only replace the last one or two sextets of a group.
      if (have + pads < 2 || have + pads >= 4) return wrongAt(i);
      ++pads;
      if (have + pads == 4) {
        if (have == 2) {
          out += static_cast<char>(acc >> 4);
        } else {
          out += static_cast<char>(acc >> 10);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        have = 4;  // group closed by padding: nothing else may come
      }
      continue;
    }
    if (pads > 0 || have == 4) return wrongAt(i);
    acc = (acc << 6) | v;
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // "YQ=" (padding left incomplete) or a truncated group.
  if (pads > 0 ? have != 4 : have != 0)
    return Error(fmt::format("末尾缺 {} 个字符", 4 - have - pads));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, bool skipLineBreaks) {
  auto r = base64DecodeText(text, skipLineBreaks);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace kh
