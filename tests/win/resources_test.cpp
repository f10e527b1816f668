// The shipped executable as Windows reads it: the version information that
// Explorer and installers show and compare, and the application manifest
// the loader applies when the program starts.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>
#include <winver.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "run_exe.h"
#include "winsys/util.h"
#include "wire/version.h"

namespace {

using kh::winsys::fromWide;

// The four numbers of a file version from the program's version text,
// missing ones 0 ("1.0.0" is 1.0.0.0).
std::vector<WORD> versionNumbers(std::string_view text) {
  std::vector<WORD> n;
  size_t at = 0;
  while (at <= text.size() && n.size() < 4) {
    size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) dot = text.size();
    n.push_back(static_cast<WORD>(std::stoul(std::string(text.substr(at, dot - at)))));
    at = dot + 1;
  }
  n.resize(4, 0);
  return n;
}

// A file's version resource as the version library hands it out.
class VersionInfo {
 public:
  explicit VersionInfo(const std::wstring& file) {
    DWORD ignored = 0;
    const DWORD n = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (n == 0) return;
    data_.resize(n);
    if (!GetFileVersionInfoW(file.c_str(), 0, n, data_.data())) data_.clear();
  }
  bool empty() const { return data_.empty(); }

  const VS_FIXEDFILEINFO* fixed() const {
    void* p = nullptr;
    UINT n = 0;
    if (!query(L"\\", &p, &n) || n < sizeof(VS_FIXEDFILEINFO)) return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(p);
  }

  // Language and code page of each string table the file declares.
  std::vector<std::pair<WORD, WORD>> translations() const {
    std::vector<std::pair<WORD, WORD>> out;
    void* p = nullptr;
    UINT n = 0;
    if (!query(L"\\VarFileInfo\\Translation", &p, &n)) return out;
    for (UINT i = 0; i + 4 <= n; i += 4) {
      WORD w[2];
      std::memcpy(w, static_cast<const char*>(p) + i, sizeof w);
      out.emplace_back(w[0], w[1]);
    }
    return out;
  }

  std::optional<std::string> text(std::pair<WORD, WORD> table, const wchar_t* name) const {
    wchar_t path[128];
    swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", table.first, table.second, name);
    void* p = nullptr;
    UINT n = 0;
    if (!query(path, &p, &n)) return std::nullopt;
    // The length counts the terminating NUL, when there is one.
    std::wstring_view v(static_cast<const wchar_t*>(p), n);
    if (!v.empty() && v.back() == L'\0') v.remove_suffix(1);
    return fromWide(v);
  }

 private:
  bool query(const wchar_t* path, void** p, UINT* n) const {
    return !data_.empty() && VerQueryValueW(const_cast<char*>(data_.data()), path, p, n) &&
           *p != nullptr;
  }
  std::vector<char> data_;
};

TEST(Version, FixedNumbersAreTheProgramsVersion) {
  const VersionInfo info(helperExe());
  ASSERT_FALSE(info.empty()) << "no version resource, error " << GetLastError();
  const VS_FIXEDFILEINFO* f = info.fixed();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->dwSignature, 0xFEEF04BDu);
  const std::vector<WORD> v = versionNumbers(kh::kVersion);
  const DWORD ms = MAKELONG(v[1], v[0]), ls = MAKELONG(v[3], v[2]);
  // What an installer compares to tell an update from a downgrade.
  EXPECT_EQ(f->dwFileVersionMS, ms);
  EXPECT_EQ(f->dwFileVersionLS, ls);
  EXPECT_EQ(f->dwProductVersionMS, ms);
  EXPECT_EQ(f->dwProductVersionLS, ls);
  // A release: not a debug, pre-release, private or special build.
  EXPECT_EQ(f->dwFileFlags & f->dwFileFlagsMask, 0u);
  EXPECT_EQ(f->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(f->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(Version, StringsAsExplorerShowsThem) {
  const VersionInfo info(helperExe());
  ASSERT_FALSE(info.empty());
  // One table, English (United States) in UTF-16, where Explorer looks.
  const auto tables = info.translations();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0], std::make_pair(WORD{0x0409}, WORD{1200}));

  const std::vector<WORD> v = versionNumbers(kh::kVersion);
  const std::string quad = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                           std::to_string(v[2]) + "." + std::to_string(v[3]);
  const struct {
    const wchar_t* name;
    std::string want;
  } cases[] = {
      {L"FileDescription", "Kestrune Helper"},
      {L"FileVersion", quad},
      {L"InternalName", "kestrune-helper"},
      // Non-ASCII: the resource compiler must have read the source as UTF-8.
      {L"LegalCopyright", "Copyright © The Kestrune authors"},
      {L"OriginalFilename", "kestrune-helper.exe"},
      {L"ProductName", "Kestrune Helper"},
      {L"ProductVersion", std::string(kh::kVersion)},
  };
  for (const auto& c : cases) EXPECT_EQ(info.text(tables[0], c.name), c.want) << fromWide(c.name);
}

TEST(Version, ResourceAgreesWithTheVersionCommand) {
  // Both from the built file: what it prints and what it declares.
  const VersionInfo info(helperExe());
  ASSERT_FALSE(info.empty());
  const auto product = info.text({0x0409, 1200}, L"ProductVersion");
  ASSERT_TRUE(product);
  const ExeRun r = runExe(helperExe(), {L"version"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out.rfind("kestrune-helper " + *product + "（", 0), 0u) << r.out;
}

// The manifest the loader applies at process creation (RT_MANIFEST, id 1).
const wchar_t* const kManifestId = MAKEINTRESOURCEW(1);
const wchar_t* const kManifestType = MAKEINTRESOURCEW(24);
// Windows 10 and 11 share one supportedOS id.
const std::string kWindows10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}";

// The manifest resource of a file, as raw bytes.
std::optional<std::string> manifestOf(const std::wstring& file) {
  kh::winsys::Module m(LoadLibraryExW(file.c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!m) return std::nullopt;
  HRSRC r = FindResourceW(m.get(), kManifestId, kManifestType);
  if (!r) return std::nullopt;
  HGLOBAL g = LoadResource(m.get(), r);
  const void* p = g ? LockResource(g) : nullptr;
  if (!p) return std::nullopt;
  return std::string(static_cast<const char*>(p), SizeofResource(m.get(), r));
}

BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(reinterpret_cast<ULONG_PTR>(name));
  return TRUE;
}

TEST(Manifest, KeyElementsInTheFile) {
  const auto xml = manifestOf(helperExe());
  ASSERT_TRUE(xml) << "no manifest resource, error " << GetLastError();
  const struct {
    std::string what;
    bool present;
  } cases[] = {
      {R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)", true},
      {"<supportedOS Id=\"" + kWindows10 + "\"/>", true},
      {R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
       true},
      // Neither asked for nor wanted (see the manifest).
      {"requireAdministrator", false},
      {"highestAvailable", false},
      {"<activeCodePage", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(xml->find(c.what) != std::string::npos, c.present) << c.what;
  EXPECT_EQ(xml->rfind("<?xml", 0), 0u) << "the declaration comes first, with no byte-order mark";

  // Exactly one manifest, id 1: the one applied at process creation.
  kh::winsys::Module m(LoadLibraryExW(helperExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(m);
  std::vector<ULONG_PTR> names;
  EnumResourceNamesW(m.get(), kManifestType, collectName, reinterpret_cast<LONG_PTR>(&names));
  EXPECT_EQ(names, std::vector<ULONG_PTR>{1});
}

struct ActCtxTraits {
  using Value = HANDLE;
  static Value none() { return INVALID_HANDLE_VALUE; }
  static bool invalid(Value v) { return v == INVALID_HANDLE_VALUE; }
  static void close(Value v) { ReleaseActCtx(v); }
};

// What QueryActCtxW gives for CompatibilityInformationInActivationContext,
// in the layout of Windows 10 and later (and of Wine): each element ends in
// a MaxVersionTested that the mingw-w64 headers do not have yet.
struct CompatibilityElement {
  GUID id;
  ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
  ULONGLONG maxVersionTested;
};
struct CompatibilityInfo {
  DWORD count;
  CompatibilityElement elements[8];
};

TEST(Manifest, TheLoaderReadsItAsWritten) {
  // The system's own manifest parser: a malformed manifest would keep the
  // program from starting at all.
  const std::wstring exe = helperExe();
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  ctx.lpSource = exe.c_str();
  ctx.lpResourceName = kManifestId;
  kh::winsys::Scoped<ActCtxTraits> h(CreateActCtxW(&ctx));
  ASSERT_TRUE(h) << "CreateActCtxW failed, error " << GetLastError();

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
  ASSERT_TRUE(QueryActCtxW(0, h.get(), nullptr, RunlevelInformationInActivationContext, &level,
                           sizeof level, nullptr));
  EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(level.UiAccess, 0u);

  CompatibilityInfo compat{};
  ASSERT_TRUE(QueryActCtxW(0, h.get(), nullptr, CompatibilityInformationInActivationContext,
                           &compat, sizeof compat, nullptr));
  std::vector<std::string> oses;
  for (DWORD i = 0; i < compat.count && i < std::size(compat.elements); ++i) {
    const CompatibilityElement& e = compat.elements[i];
    if (e.type != ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) continue;
    wchar_t text[40];
    ASSERT_GT(StringFromGUID2(e.id, text, 40), 0);
    std::string s = fromWide(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    oses.push_back(s);
  }
  EXPECT_EQ(oses, std::vector<std::string>{kWindows10});
}

}  // namespace
