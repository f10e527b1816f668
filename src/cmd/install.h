// What install and allow decide about helper.json before they touch the
// service: the record they start from, the users they add, and the lines
// they print.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/result.h"
#include "service/settings.h"

namespace kh {

// helper.json as install finds it. A missing file gives an empty record; a
// file that is no plain file (a link, a directory, a file of many names) or
// does not decode gives an empty record too, with the reason in corrupt, so
// it can be set aside before it is replaced. A file that exists but cannot
// be read is an error: rewriting it would drop every user it allows.
struct InstallBase {
  Settings settings;
  std::optional<Error> corrupt;
};
Result<InstallBase> loadInstallBase(const std::string& path);

// Moves a corrupt helper.json to path + ".corrupt" (replacing an older one)
// and says so, or why it could not, in one line on err.
void keepCorrupt(const std::string& path, const Error& why, const Sink& err);

// Turns every sid into its canonical spelling first (the first error is
// returned and the record is then unchanged) and adds them in order, none
// twice.
Status addAllowSids(Settings& s, const std::vector<std::string>& sids,
                    const std::function<Result<std::string>(const std::string&)>& canonical);

// The allow list as "[a b c]".
std::string allowListText(const std::vector<std::string>& sids);

}  // namespace kh
