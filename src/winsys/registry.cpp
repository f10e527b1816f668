#include "winsys/registry.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "winsys/util.h"

namespace kh::winsys {
namespace {

Error regError(LSTATUS code) { return sysError("", static_cast<DWORD>(code)); }

Result<RegKey> openKey(std::string_view subkey, REGSAM access) {
  RegKey key;
  const LSTATUS rc =
      RegOpenKeyExW(HKEY_CURRENT_USER, toWide(subkey).c_str(), 0, access, key.receive());
  if (rc != ERROR_SUCCESS) return regError(rc);
  return key;
}

}  // namespace

bool isNotFound(const Error& e) { return e.systemCode() == uint32_t(ERROR_FILE_NOT_FOUND); }

Result<std::string> readString(std::string_view subkey, std::string_view name) {
  auto key = openKey(subkey, KEY_QUERY_VALUE);
  if (!key) return key.error();
  const std::wstring wname = toWide(name);
  std::vector<BYTE> buf(256);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buf.size());
    const LSTATUS rc =
        RegQueryValueExW(key->get(), wname.c_str(), nullptr, &type, buf.data(), &size);
    if (rc == ERROR_MORE_DATA) {  // grew since the last look
      buf.resize(size_t(size) + 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return regError(rc);
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return Error::system(
          ERROR_UNSUPPORTED_TYPE,
          "注册表值 " + std::string(name) + " 不是文本（类型 " + std::to_string(type) + "）");
    // The text ends at the first terminator, stored or not; an odd last
    // byte is no character.
    std::wstring text(size / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), buf.data(), text.size() * sizeof(wchar_t));
    text.resize(std::wcslen(text.c_str()));
    return fromWide(text);
  }
}

Status writeString(std::string_view subkey, std::string_view name, std::string_view value) {
  RegKey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, toWide(subkey).c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE, nullptr, key.receive(), nullptr);
  if (rc != ERROR_SUCCESS) return regError(rc);
  const std::wstring text = toWide(value);
  rc = RegSetValueExW(key.get(), toWide(name).c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return regError(rc);
  return {};
}

Status deleteValue(std::string_view subkey, std::string_view name) {
  auto key = openKey(subkey, KEY_SET_VALUE);
  if (!key) return isNotFound(key.error()) ? Status() : Status(key.error());
  const LSTATUS rc = RegDeleteValueW(key->get(), toWide(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return regError(rc);
  return {};
}

Status SetRunOnce(std::string_view name, std::string_view command) {
  return writeString(kRunOnceKey, name, command);
}

Result<std::string> RunOnceCommand(std::string_view name) {
  auto cmd = readString(kRunOnceKey, name);
  if (!cmd && isNotFound(cmd.error())) return std::string();
  return cmd;
}

Status DeleteRunOnce(std::string_view name) { return deleteValue(kRunOnceKey, name); }

}  // namespace kh::winsys
