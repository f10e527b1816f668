#include "winsys/registry.h"

#include <fmt/format.h>

#include <cstring>

#include "base/goquote.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

// The system's own text and nothing more: the commands print it as it is.
Error regError(LSTATUS code) { return sysError("", static_cast<DWORD>(code)); }

}  // namespace

Result<std::optional<RegValue>> readValue(HKEY root, std::string_view subkey,
                                          std::string_view name) {
  RegKey key;
  LSTATUS rc = RegOpenKeyExW(root, toWide(subkey).c_str(), 0, KEY_QUERY_VALUE, key.receive());
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
  if (rc != ERROR_SUCCESS) return regError(rc);
  std::wstring wname = toWide(name);
  RegValue v;
  // The value may grow between the size query and the read; ask again then.
  for (;;) {
    DWORD size = 0;
    rc = RegQueryValueExW(key.get(), wname.c_str(), nullptr, &v.type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
    if (rc != ERROR_SUCCESS) return regError(rc);
    v.data.assign(size, '\0');
    rc = RegQueryValueExW(key.get(), wname.c_str(), nullptr, &v.type,
                          reinterpret_cast<BYTE*>(v.data.data()), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
    if (rc != ERROR_SUCCESS) return regError(rc);
    v.data.resize(size);
    return std::optional<RegValue>(std::move(v));
  }
}

Error wrongTypeError(std::string_view name, DWORD type) {
  return Error::system(ERROR_UNSUPPORTED_TYPE,
                       fmt::format("注册表值 {} 的类型是 {}，不是字符串", goQuote(name), type));
}

std::string regText(const RegValue& v) {
  std::wstring w(v.data.size() / sizeof(wchar_t), L'\0');
  if (!w.empty()) std::memcpy(w.data(), v.data.data(), w.size() * sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return fromWide(w);
}

Result<std::optional<std::string>> readString(HKEY root, std::string_view subkey,
                                              std::string_view name) {
  auto v = readValue(root, subkey, name);
  if (!v) return v.error();
  if (!*v) return std::optional<std::string>();
  if ((*v)->type != REG_SZ && (*v)->type != REG_EXPAND_SZ) return wrongTypeError(name, (*v)->type);
  return std::optional<std::string>(regText(**v));
}

Status writeValue(HKEY root, std::string_view subkey, std::string_view name, DWORD type,
                  std::string_view data) {
  RegKey key;
  LSTATUS rc = RegCreateKeyExW(root, toWide(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, key.receive(), nullptr);
  if (rc != ERROR_SUCCESS) return regError(rc);
  rc = RegSetValueExW(key.get(), toWide(name).c_str(), 0, type,
                      reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return regError(rc);
  return {};
}

Status writeString(HKEY root, std::string_view subkey, std::string_view name,
                   std::string_view text) {
  std::wstring w = toWide(text);
  std::string_view bytes(reinterpret_cast<const char*>(w.c_str()),
                         (w.size() + 1) * sizeof(wchar_t));
  return writeValue(root, subkey, name, REG_SZ, bytes);
}

Status deleteValue(HKEY root, std::string_view subkey, std::string_view name) {
  RegKey key;
  LSTATUS rc = RegOpenKeyExW(root, toWide(subkey).c_str(), 0, KEY_SET_VALUE, key.receive());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return regError(rc);
  rc = RegDeleteValueW(key.get(), toWide(name).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return regError(rc);
  return {};
}

Status SetRunOnce(std::string_view name, std::string_view command) {
  return writeString(HKEY_CURRENT_USER, kRunOnceKey, name, command);
}

Result<std::string> RunOnceCommand(std::string_view name) {
  auto cmd = readString(HKEY_CURRENT_USER, kRunOnceKey, name);
  if (!cmd) return cmd.error();
  return cmd->value_or("");
}

Status DeleteRunOnce(std::string_view name) {
  return deleteValue(HKEY_CURRENT_USER, kRunOnceKey, name);
}

}  // namespace kh::winsys
