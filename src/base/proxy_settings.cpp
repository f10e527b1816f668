#include "base/proxy_settings.h"

#include "base/json.h"

namespace kh {

std::string ProxySettings::String() const {
  std::string out;
  auto part = [&](std::string_view p) {
    if (!out.empty()) out += "、";
    out += p;
  };
  if (flags & kProxyTypeProxy) part("代理 " + server);
  if (flags & kProxyTypeAutoProxyUrl) part("脚本 " + autoConfigURL);
  if (flags & kProxyTypeAutoDetect) part("自动检测");
  return out.empty() ? "直连" : out;
}

void ProxySettings::writeJSON(json::Writer& w) const {
  w.beginObject().key("flags").uinteger(flags);
  if (!server.empty()) w.key("server").string(server);
  if (!bypass.empty()) w.key("bypass").string(bypass);
  if (!autoConfigURL.empty()) w.key("auto_config_url").string(autoConfigURL);
  w.endObject();
}

Status ProxySettings::decode(const json::Value& v, ProxySettings& out) {
  json::Fields f(v, "ProxySettings");
  f.get("flags", out.flags)
      .get("server", out.server)
      .get("bypass", out.bypass)
      .get("auto_config_url", out.autoConfigURL);
  return f.status();
}

}  // namespace kh
