// fake-service.exe: a stand-in service program for the service manager's
// side of install.
//
//   fake-service.exe NAME WIN32 SPECIFIC   reports START_PENDING, then after
//                                          200 ms STOPPED with those exit codes
//   fake-service.exe NAME run START STOP   stays START_PENDING (taking no
//                                          control) for START ms, then runs;
//                                          a stop request keeps it
//                                          STOP_PENDING for STOP ms
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring gName;
DWORD gWin32 = 0, gSpecific = 0;
bool gRun = false;
DWORD gStartMs = 0, gStopMs = 0;
HANDLE gStop = nullptr;

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP && gStop) SetEvent(gStop);
  return NO_ERROR;
}

void report(SERVICE_STATUS_HANDLE h, DWORD state, DWORD accepts, DWORD hint) {
  static DWORD checkPoint = 0;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepts;
  st.dwWaitHint = hint;
  st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkPoint;
  if (state == SERVICE_STOPPED) {
    st.dwWin32ExitCode = gWin32;
    st.dwServiceSpecificExitCode = gSpecific;
  }
  SetServiceStatus(h, &st);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(gName.c_str(), handler, nullptr);
  if (!h) return;
  if (!gRun) {
    report(h, SERVICE_START_PENDING, 0, 5000);
    Sleep(200);
    report(h, SERVICE_STOPPED, 0, 0);
    return;
  }
  report(h, SERVICE_START_PENDING, 0, gStartMs + 1000);
  Sleep(gStartMs);
  report(h, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
  WaitForSingleObject(gStop, INFINITE);
  report(h, SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, gStopMs + 1000);
  Sleep(gStopMs);
  report(h, SERVICE_STOPPED, 0, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  gName = argv[1];
  if (std::wstring(argv[2]) == L"run") {
    if (argc < 5) return 2;
    gRun = true;
    gStartMs = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    gStopMs = static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10));
    gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  } else {
    gWin32 = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    gSpecific = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  }
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
