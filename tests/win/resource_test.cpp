// The owning resource types keep the last error across everything that
// closes: an error path may drop its handles before it reads the code.
#include <winsock2.h>
// winsock2 before windows.h
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <utility>

#include "base/win32.h"
#include "winsys/util.h"

namespace {

using kh::winsys::ChangeNotify;

// What a failed call left behind for its error path.
constexpr DWORD kKept = ERROR_FILE_NOT_FOUND;

// A resource whose close, like many a system call, leaves an error of its
// own behind.
struct NoisyTraits {
  using Value = int;
  static inline int closed = 0;
  static Value none() { return 0; }
  static bool invalid(Value v) { return v == 0; }
  static void close(Value) {
    ++closed;
    SetLastError(ERROR_INVALID_HANDLE);
  }
};
using Noisy = kh::winsys::Scoped<NoisyTraits>;

// The last error right after op, which starts with kKept set.
template <class Op>
DWORD errorAfter(Op op) {
  SetLastError(kKept);
  op();
  return GetLastError();
}

// A route change registration as the network watch makes one. Wine answers
// with a null handle, which still counts as a registration.
void WINAPI ignoreChange(void*, void*, int) {}

ChangeNotify registration() {
  using NotifyFn = DWORD WINAPI(USHORT, decltype(&ignoreChange), void*, BOOLEAN, HANDLE*);
  auto* notify = kh::winsys::systemFunc<NotifyFn>(L"iphlpapi.dll", "NotifyRouteChange2");
  HANDLE h = nullptr;
  if (!notify || notify(AF_UNSPEC, &ignoreChange, nullptr, FALSE, &h) != NO_ERROR) return {};
  return ChangeNotify::adopt(h);
}

TEST(ResourceTypes, LastErrorSurvivesEveryClose) {
  struct Case {
    const char* name;
    std::function<DWORD()> run;  // the last error right after the operation
    int closes;                  // of Noisy values, destructors included
  } cases[] = {
      {"Scoped reset",
       [] {
         Noisy a(1);
         return errorAfter([&] { a.reset(); });
       },
       1},
      {"Scoped reset to another value",
       [] {
         Noisy a(1);
         return errorAfter([&] { a.reset(2); });
       },
       2},
      {"Scoped move assignment over a live value",
       [] {
         Noisy a(1), b(2);
         return errorAfter([&] { a = std::move(b); });
       },
       2},
      {"Scoped receive over a live value",
       [] {
         Noisy a(1);
         return errorAfter([&] { *a.receive() = 2; });
       },
       2},
      {"Scoped moved out and going out of scope",
       [] {
         Noisy a(1);
         return errorAfter([&] { Noisy b(std::move(a)); });
       },
       1},
      {"ChangeNotify reset",
       [] {
         ChangeNotify n = registration();
         EXPECT_TRUE(n.valid());
         const DWORD e = errorAfter([&] { n.reset(); });
         EXPECT_FALSE(n.valid());
         return e;
       },
       0},
      {"ChangeNotify move assignment over a live registration",
       [] {
         ChangeNotify a = registration(), b = registration();
         EXPECT_TRUE(a.valid() && b.valid());
         const DWORD e = errorAfter([&] { a = std::move(b); });
         EXPECT_TRUE(a.valid());
         EXPECT_FALSE(b.valid());
         return e;
       },
       0},
      {"ChangeNotify moved out and going out of scope",
       [] {
         ChangeNotify a = registration();
         EXPECT_TRUE(a.valid());
         const DWORD e = errorAfter([&] { ChangeNotify b(std::move(a)); });
         EXPECT_FALSE(a.valid());
         return e;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoisyTraits::closed = 0;
    EXPECT_EQ(c.run(), kKept);
    EXPECT_EQ(NoisyTraits::closed, c.closes);
  }
}

}  // namespace
