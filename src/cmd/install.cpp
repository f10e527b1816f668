#include "cmd/install.h"

#include "base/files.h"

namespace kh {

InstallBase loadInstallBase(const std::string& path) {
  auto text = readFile(path);
  // Unreadable: the save that follows will say what is wrong.
  if (!text) return {};
  auto decoded = decodeSettings(*text);
  if (!decoded) return {Settings{}, decoded.error()};
  return {std::move(*decoded), std::nullopt};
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
