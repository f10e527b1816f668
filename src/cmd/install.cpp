#include "cmd/install.h"

#include "base/files.h"

namespace kh {

Result<InstallBase> loadInstallBase(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return InstallBase{};
    if (text.error().is(ErrorKind::NotRegular)) return InstallBase{Settings{}, text.error()};
    return text.error();
  }
  auto decoded = decodeSettings(*text);
  if (!decoded) return InstallBase{Settings{}, decoded.error()};
  return InstallBase{std::move(*decoded), std::nullopt};
}

void keepCorrupt(const std::string& path, const Error& why, const Sink& err) {
  const std::string aside = path + ".corrupt";
  if (Status st = renameReplace(path, aside); !st)
    err("helper.json 读不懂（" + why.message() + "），也挪不到 " + aside + "： " +
        st.error().message() + "\n");
  else
    err("helper.json 读不懂，原样留在 " + aside + "： " + why.message() + "\n");
}

Status addAllowSids(Settings& s, const std::vector<std::string>& sids,
                    const std::function<Result<std::string>(const std::string&)>& canonical) {
  std::vector<std::string> added;
  for (const auto& sid : sids) {
    auto c = canonical(sid);
    if (!c) return c.error();
    added.push_back(std::move(*c));
  }
  for (const auto& sid : added) s.addSID(sid);
  return {};
}

std::string allowListText(const std::vector<std::string>& sids) {
  std::string text = "[";
  for (size_t i = 0; i < sids.size(); ++i) {
    if (i) text += ' ';
    text += sids[i];
  }
  return text + "]";
}

}  // namespace kh
