// Sealing small secrets with DPAPI for the current user, bound to this
// program by a fixed entropy: a blob sealed elsewhere, or with other or no
// entropy, does not unseal. Failures are the system errors of the calls.
#pragma once

#include <windows.h>
// The DATA_BLOB record; the functions themselves are bound by name.
#include <wincrypt.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace kh::winsys {

Result<std::string> Protect(std::string_view data);
Result<std::string> Unprotect(std::string_view sealed);

// The bytes as a DATA_BLOB that points into data. Empty data points at a
// zero byte, never null: some DPAPI versions refuse a null pointer.
DATA_BLOB blob(std::string_view data);
// Copies what Windows returned and frees its buffer with LocalFree; a null
// pointer is empty data with nothing to free.
std::string takeBlob(DATA_BLOB& out);

}  // namespace kh::winsys
