// A failed Windows call says which call it was: the lead, then the system's
// own text for the code it carries, once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/goquote.h"
#include "base/win32.h"
#include "winsys/peer.h"
#include "winsys/proc.h"
#include "winsys/secure.h"
#include "winsys/service.h"
#include "winsys/wininet.h"
#include "winsys_fixture.h"

namespace kh::winsys {
namespace {

using namespace std::chrono_literals;

template <class R>
std::optional<Error> failure(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(CallErrors, NameTheFailingCall) {
  khtest::TempDir dir("callerr");
  const std::string nul("a\0b", 3);
  struct Case {
    const char* what;
    std::function<std::optional<Error>()> fail;
    std::string lead;
  } cases[] = {
      {"status of no service", [] { return failure(stopService(nullptr, 0ms)); },
       "QueryServiceStatusEx："},
      {"waiting on no service", [] { return failure(waitState(nullptr, SERVICE_RUNNING, 0ms)); },
       "QueryServiceStatus："},
      {"service SDDL without a DACL", [] { return failure(setServiceSDDL(nullptr, "O:BA")); },
       "没有 DACL："},
      {"service not there",
       [] { return failure(ServiceProcessId("kestrune-helper-no-such-service")); },
       "OpenService："},
      {"token of no handle", [] { return failure(tokenIdentity(nullptr)); },
       "GetTokenInformation："},
      {"owner of a missing entry", [&] { return failure(ownedByAdmins(dir / "absent")); },
       "GetNamedSecurityInfo："},
      {"directory SDDL that is none", [&] { return failure(mkdirSDDL(dir / "x", "D:(nonsense")); },
       "ConvertStringSecurityDescriptorToSecurityDescriptor："},
      {"listing no directory", [] { return failure(listDir(nullptr)); },
       "GetFileInformationByHandleEx："},
      {"killing no process", [] { return failure(Process().Kill(1)); }, "TerminateProcess："},
      {"NUL in a path", [&] { return failure(FullPath(nul)); }, goQuote(nul) + " 里有 NUL："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Error> err = c.fail();
    ASSERT_TRUE(err);
    const auto code = err->systemCode();
    ASSERT_TRUE(code) << err->message();
    EXPECT_EQ(err->message(), c.lead + errorText(*code));
  }
}

}  // namespace
}  // namespace kh::winsys
