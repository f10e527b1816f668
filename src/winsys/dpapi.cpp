#include "winsys/dpapi.h"

#include "winsys/util.h"

namespace kh::winsys {
namespace {

// Never change: every blob sealed so far needs exactly these bytes.
constexpr std::string_view kEntropy = "kestrune-helper/dpapi1";
static_assert(kEntropy.size() == 22);

constexpr wchar_t kDescription[] = L"Kestrune";
// CRYPTPROTECT_UI_FORBIDDEN: fail instead of prompting. Nothing else, so
// the blob stays bound to the user, not the machine.
constexpr DWORD kFlags = 1;

using ProtectFn = BOOL WINAPI(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                              DWORD, DATA_BLOB*);
using UnprotectFn = BOOL WINAPI(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                DWORD, DATA_BLOB*);

// crypt32.dll is not a known DLL, so it is never named in the import table.
template <class Fn>
Fn* crypt32(const char* name) {
  return systemFunc<Fn>(L"crypt32.dll", name);
}

}  // namespace

DATA_BLOB blob(std::string_view data) {
  static const char kZero = 0;
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(data.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.empty() ? &kZero : data.data()));
  return b;
}

std::string takeBlob(DATA_BLOB& out) {
  if (!out.pbData) return {};
  LocalMem owner(out.pbData);
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  out.pbData = nullptr;
  out.cbData = 0;
  return bytes;
}

// A failed call is the system's own text and nothing more: the commands
// print it as it is.
Result<std::string> Protect(std::string_view data) {
  static ProtectFn* const protect = crypt32<ProtectFn>("CryptProtectData");
  if (!protect) return sysError("CryptProtectData：", ERROR_PROC_NOT_FOUND);
  DATA_BLOB in = blob(data);
  DATA_BLOB entropy = blob(kEntropy);
  DATA_BLOB out{};
  // The system's own text: protect prints it as it is.
  if (!protect(&in, kDescription, &entropy, nullptr, nullptr, kFlags, &out)) return lastError("");
  return takeBlob(out);
}

Result<std::string> Unprotect(std::string_view sealed) {
  static UnprotectFn* const unprotect = crypt32<UnprotectFn>("CryptUnprotectData");
  if (!unprotect) return sysError("CryptUnprotectData：", ERROR_PROC_NOT_FOUND);
  DATA_BLOB in = blob(sealed);
  DATA_BLOB entropy = blob(kEntropy);
  DATA_BLOB out{};
  // The system's own text: unprotect prints it as it is.
  if (!unprotect(&in, nullptr, &entropy, nullptr, nullptr, kFlags, &out)) return lastError("");
  return takeBlob(out);
}

}  // namespace kh::winsys
