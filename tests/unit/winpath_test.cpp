#include "base/winpath.h"

#include <gtest/gtest.h>

namespace kh {
namespace {

TEST(WinPath, CleanTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\a\\", "C:\\a"},
      {"C:/a//b///c", "C:\\a\\b\\c"},
      {"C:\\a\\.\\b\\.", "C:\\a\\b"},
      {"C:\\a\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\..\\a", "C:\\a"},  // never above the root
      {"C:\\a\\..", "C:\\"},
      {"a\\..\\..\\b", "..\\b"},  // a relative path keeps leading ".."
      {"..\\.\\x\\", "..\\x"},
      {"\\a\\\\b", "\\a\\b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\..\\x", "\\\\host\\share\\x"},  // the share is part of the volume
      {"//host/share/a/", "\\\\host\\share\\a"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"C:\\程序\\.\\sing-box.exe", "C:\\程序\\sing-box.exe"},
      {"C:\\a...\\..b", "C:\\a...\\..b"},  // dots that are names stay
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWinPath(c.in), c.want) << c.in;
}

TEST(WinPath, SamePathTable) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"C:\\Program Files\\K\\sing-box.exe", "C:/Program Files/K/sing-box.exe", true},
      {"C:\\Program Files\\K\\sing-box.exe", "c:\\program files\\k\\SING-BOX.EXE", true},
      {"C:\\Program Files\\K\\sing-box.exe", "C:\\Program Files\\.\\K\\sing-box.exe", true},
      {"C:\\a\\b\\..\\sing-box.exe", "C:\\a\\sing-box.exe", true},
      {"C:\\a\\dir\\", "C:\\a\\dir", true},
      {"Z:\\work\\tools\\fake.exe", "Z:\\work\\other\\fake.exe", false},
      {"C:\\a\\sing-box.exe", "D:\\a\\sing-box.exe", false},
      {"C:\\a\\sing-box.exe", "C:\\a\\sing-box.exe.bak", false},
      // Unicode simple case folding, not just ASCII.
      {"C:\\ÄÖ\\Straße", "c:\\äö\\straße", true},
      {"C:\\ΣΑΣ", "c:\\σας", true},
      {"C:\\\u212A", "c:\\k", true},  // KELVIN SIGN folds with k
      // Lexical only: a name that differs is a different path, even when
      // one is a link to the other.
      {"C:\\link\\sing-box.exe", "C:\\target\\sing-box.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(WinPath, LevelsBelowRoot) {
  using V = std::vector<std::string>;
  struct Case {
    std::string dir, root;
    V want;
  } cases[] = {
      {"C:\\ProgramData\\Kestrune", "C:\\ProgramData", V{"C:\\ProgramData\\Kestrune"}},
      {"c:\\programdata\\Kestrune\\helper", "C:\\ProgramData",
       V{"C:\\ProgramData\\Kestrune", "C:\\ProgramData\\Kestrune\\helper"}},
      {"C:\\ProgramData\\\\Kestrune\\\\", "C:\\ProgramData\\",
       V{"C:\\ProgramData\\Kestrune"}},  // doubled separators give no empty levels
      {"C:/ProgramData/./a/../Kestrune", "C:\\ProgramData", V{"C:\\ProgramData\\Kestrune"}},
      {"C:\\a", "C:\\", V{"C:\\a"}},              // a root that ends in a separator
      {"C:\\\u212A\\x", "C:\\k", V{"C:\\k\\x"}},  // a case variant of another byte length
  };
  for (const auto& c : cases) {
    auto got = levelsBelow(c.dir, c.root);
    ASSERT_TRUE(got) << c.dir << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.dir;
  }
}

TEST(WinPath, LevelsRefusedOutsideOrAtRoot) {
  struct Case {
    std::string dir, root, msg;
  } cases[] = {
      {"C:\\ProgramData", "C:\\ProgramData", "C:\\ProgramData 不在 C:\\ProgramData 下面"},
      {"C:\\programdata\\", "C:\\ProgramData", "C:\\programdata 不在 C:\\ProgramData 下面"},
      {"C:\\ProgramDataX\\Kestrune", "C:\\ProgramData",
       "C:\\ProgramDataX\\Kestrune 不在 C:\\ProgramData 下面"},
      {"C:\\ProgramData\\..\\Windows", "C:\\ProgramData", "C:\\Windows 不在 C:\\ProgramData 下面"},
      {"D:\\ProgramData\\Kestrune", "C:\\ProgramData",
       "D:\\ProgramData\\Kestrune 不在 C:\\ProgramData 下面"},
      {"Kestrune", "C:\\ProgramData", "Kestrune 不在 C:\\ProgramData 下面"},
  };
  for (const auto& c : cases) {
    auto got = levelsBelow(c.dir, c.root);
    ASSERT_FALSE(got) << c.dir;
    EXPECT_EQ(got.error().message(), c.msg);
  }
}

}  // namespace
}  // namespace kh
