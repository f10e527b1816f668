// Texts a person or the App reads, as the tests expect them byte for byte:
// one copy of each for every test that checks it.
#pragma once

#include <string_view>

namespace khtest::text {

inline constexpr std::string_view kVersionLine = "kestrune-helper 1.0.0（协议 1）\n";
inline constexpr std::string_view kParamsNotJson = "参数不是 JSON";
inline constexpr std::string_view kStoppedByApp = "sing-box 停了（App 让停）";
inline constexpr std::string_view kStoppedForNewConfig = "sing-box 停了（换配置）";
inline constexpr std::string_view kProxyUnsupported = "这个系统上 helper 不管系统代理，App 自己设";

}  // namespace khtest::text
