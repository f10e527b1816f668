// Administrator rights: whether this process is elevated, and running a
// program through the UAC consent prompt.
#pragma once

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace kh::winsys {

// Whether the process's token is elevated; any failure counts as false.
bool IsElevated();
// The same for a given token.
bool isTokenElevated(HANDLE token);

// The one error of a declined consent prompt, "用户取消了" (kind
// Cancelled). Every call returns the same error, so callers can tell it by
// identity as well as by isCancelled.
const Error& CancelledError();
bool isCancelled(const Error& err);

// ShellExecuteExW, replaceable in tests: Wine never shows a prompt.
using ShellExecuteFn = std::function<BOOL(SHELLEXECUTEINFOW*)>;

// Starts program with the "runas" verb, no window, and the already quoted
// params; waits up to limit and gives its exit code. A declined prompt gives
// CancelledError; passing the time limit is an error naming the limit and
// leaves the program running.
Result<uint32_t> RunElevated(std::string_view program, std::string_view params,
                             std::chrono::milliseconds limit, const ShellExecuteFn& exec = {});

}  // namespace kh::winsys
