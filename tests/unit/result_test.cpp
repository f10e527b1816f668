#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.h"

namespace kh {
namespace {

// An errno value must never pass for a Windows code: ENOENT (2) is
// ERROR_FILE_NOT_FOUND's number too.
TEST(ErrorKinds, ErrnoAndWindowsCodesStayApart) {
  const Error e = Error::fromErrorCode(std::make_error_code(std::errc::no_such_file_or_directory),
                                       "open x: gone");
  EXPECT_EQ(e.errnoCode(), ENOENT);
  EXPECT_FALSE(e.systemCode());
  EXPECT_EQ(e.message(), "open x: gone");

  const Error w = Error::system(5, "denied").wrap("open y: ");
  EXPECT_EQ(w.systemCode(), 5u);
  EXPECT_FALSE(w.errnoCode());

#ifdef _WIN32
  const Error s = Error::fromErrorCode(std::error_code(5, std::system_category()), "denied");
  EXPECT_EQ(s.systemCode(), 5u);
#else
  const Error s = Error::fromErrorCode(std::error_code(EACCES, std::system_category()), "denied");
  EXPECT_EQ(s.errnoCode(), EACCES);
  EXPECT_FALSE(s.systemCode());
#endif
}

#ifndef _WIN32
TEST(ErrorKinds, NativeFileErrorsCarryErrno) {
  Result<std::string> dir = readFile("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().errnoCode(), EISDIR);
  EXPECT_FALSE(dir.error().systemCode());
  EXPECT_EQ(dir.error().message(), "read /: Is a directory");
}

// strerror's text, whichever strerror_r the C library declares, unknown
// codes included.
TEST(ErrorKinds, ErrnoTextIsStrerrors) {
  for (int code : {0, ENOENT, EACCES, EISDIR, EINTR, -1, 99999})
    EXPECT_EQ(errnoText(code), std::strerror(code)) << code;
}
#endif

}  // namespace
}  // namespace kh
