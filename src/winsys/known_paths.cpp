#include "winsys/known_paths.h"

#include <shlobj.h>
#include <windows.h>

#include "base/winpath.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

// FOLDERID_ProgramData, spelled out: the import library that defines it is
// not linked.
constexpr GUID kFolderProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// FOLDERID_LocalAppData.
constexpr GUID kFolderLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

struct CoTaskMemTraits {
  using Value = wchar_t*;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  static void close(Value v) { CoTaskMemFree(v); }
};

std::string envVar(const wchar_t* name) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "";
  return fromWide(std::wstring_view(buf, n));
}

}  // namespace

std::string systemDirFrom(std::string_view fromApi, std::string_view systemRoot) {
  if (!fromApi.empty()) return std::string(fromApi);
  const std::string root =
      systemRoot.empty() ? std::string("C:\\Windows") : std::string(systemRoot);
  return cleanWinPath(root + "\\System32");
}

std::string SystemDir() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  std::string api = (n > 0 && n <= MAX_PATH) ? fromWide(std::wstring_view(buf, n)) : std::string();
  return systemDirFrom(api, api.empty() ? envVar(L"SystemRoot") : std::string());
}

std::string programDataFrom(std::string_view knownFolder, std::string_view env) {
  if (!knownFolder.empty()) return std::string(knownFolder);
  if (!env.empty()) return std::string(env);
  return "C:\\ProgramData";
}

std::string ProgramDataDir() {
  std::string known;
  Scoped<CoTaskMemTraits> path;
  if (SHGetKnownFolderPath(kFolderProgramData, 0, nullptr, path.receive()) == S_OK && path)
    known = fromWide(path.get());
  return programDataFrom(known, known.empty() ? envVar(L"ProgramData") : std::string());
}

std::string LocalAppDataDir() { return envVar(L"LOCALAPPDATA"); }

std::string UserCacheDir() {
  Scoped<CoTaskMemTraits> path;
  if (SHGetKnownFolderPath(kFolderLocalAppData, 0, nullptr, path.receive()) == S_OK && path)
    return fromWide(path.get());
  return "";
}

Result<std::string> ExePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return lastError("GetModuleFileNameW：");
  buf.resize(n);
  return fromWide(buf);
}

std::string FinalPath(const std::string& path) {
  Handle h(CreateFileW(toWide(path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return path;
  std::wstring buf(32768, L'\0');
  const DWORD m = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                            FILE_NAME_NORMALIZED);
  if (m == 0 || m >= buf.size()) return path;
  std::wstring_view v(buf.data(), m);
  // Drive-letter form: the \\?\ prefix goes, \\?\UNC\ becomes \\.
  if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + fromWide(v.substr(8));
  if (v.starts_with(L"\\\\?\\")) return fromWide(v.substr(4));
  return fromWide(v);
}

Result<std::string> ResolvedPath(const std::string& path) {
  Handle h(CreateFileW(toWide(path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return lastError("CreateFile：").wrap(path + "：");
  auto at = finalPath(h.get());
  if (!at) return at.error().wrap(path + "：");
  return fromWide(*at);
}

Result<std::string> ExeFinalPath() {
  auto loader = ExePath();
  if (!loader) return loader;
  return FinalPath(*loader);
}

Result<std::string> ExeDir() {
  auto path = ExeFinalPath();
  if (!path) return path;
  const size_t cut = path->find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path->substr(0, cut);
}

}  // namespace kh::winsys
