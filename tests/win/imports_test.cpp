// The shipped executable imports only from the system's known DLLs: the
// loader resolves those from the system directory before the program runs,
// while any other imported DLL would first be looked for beside the program
// (a folder an ordinary user may be able to write to).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "base/unicode.h"
#include "run_exe.h"
#include "winsys_fixture.h"

namespace {

// The names of the DLLs in a PE image's import table, upper-cased.
std::set<std::string> importedDlls(const std::string& image) {
  std::set<std::string> names;
  auto at = [&](size_t off, size_t n) { return off <= image.size() && n <= image.size() - off; };
  if (!at(0, sizeof(IMAGE_DOS_HEADER))) return names;
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, image.data(), sizeof dos);
  const size_t ntOff = static_cast<size_t>(dos.e_lfanew);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || !at(ntOff, sizeof(IMAGE_NT_HEADERS64))) return names;
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, image.data() + ntOff, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return names;
  const size_t secOff =
      ntOff + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  // A relative virtual address as an offset into the file.
  auto fileOffset = [&](DWORD rva) -> size_t {
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER sec;
      if (!at(secOff + i * sizeof sec, sizeof sec)) break;
      std::memcpy(&sec, image.data() + secOff + i * sizeof sec, sizeof sec);
      if (rva >= sec.VirtualAddress && rva < sec.VirtualAddress + sec.Misc.VirtualSize)
        return rva - sec.VirtualAddress + sec.PointerToRawData;
    }
    return image.size();
  };
  const auto& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (size_t off = fileOffset(dir.VirtualAddress); at(off, sizeof(IMAGE_IMPORT_DESCRIPTOR));
       off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR d;
    std::memcpy(&d, image.data() + off, sizeof d);
    if (d.Name == 0) break;
    const size_t nameOff = fileOffset(d.Name);
    if (!at(nameOff, 1)) break;
    std::string name(image.c_str() + nameOff);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    names.insert(name);
  }
  return names;
}

TEST(Imports, OnlyKnownDlls) {
  // HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs of
  // Windows 10 and 11, kept here so that a new dependency is a decision.
  const std::set<std::string> known = {
      "ADVAPI32.DLL", "CLBCATQ.DLL",  "COMBASE.DLL",  "COMDLG32.DLL", "COML2.DLL",    "DIFXAPI.DLL",
      "GDI32.DLL",    "GDIPLUS.DLL",  "IMAGEHLP.DLL", "IMM32.DLL",    "KERNEL32.DLL", "MSCTF.DLL",
      "MSVCRT.DLL",   "NORMALIZ.DLL", "NSI.DLL",      "OLE32.DLL",    "OLEAUT32.DLL", "PSAPI.DLL",
      "RPCRT4.DLL",   "SECHOST.DLL",  "SETUPAPI.DLL", "SHCORE.DLL",   "SHELL32.DLL",  "SHLWAPI.DLL",
      "USER32.DLL",   "WLDAP32.DLL",  "WS2_32.DLL",
  };
  const std::string image = khtest::readFile(kh::winsys::fromWide(helperExe()));
  const std::set<std::string> names = importedDlls(image);
  ASSERT_FALSE(names.empty()) << "no import table found";
  EXPECT_TRUE(names.count("KERNEL32.DLL"));
  for (const auto& n : names) EXPECT_TRUE(known.count(n)) << n << " is not a known DLL";
}

}  // namespace
