// fake-service.exe: a service program that ends right after it started, the
// way a helper that fails at once would look to the service manager.
//
//   fake-service.exe NAME WIN32 SPECIFIC   reports START_PENDING, then after
//                                          200 ms STOPPED with those exit codes
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring gName;
DWORD gWin32 = 0, gSpecific = 0;

DWORD WINAPI handler(DWORD, DWORD, LPVOID, LPVOID) { return NO_ERROR; }

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(gName.c_str(), handler, nullptr);
  if (!h) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = SERVICE_START_PENDING;
  st.dwWaitHint = 5000;
  st.dwCheckPoint = 1;
  SetServiceStatus(h, &st);
  Sleep(200);
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwWaitHint = 0;
  st.dwCheckPoint = 0;
  st.dwWin32ExitCode = gWin32;
  st.dwServiceSpecificExitCode = gSpecific;
  SetServiceStatus(h, &st);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  gName = argv[1];
  gWin32 = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  gSpecific = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
