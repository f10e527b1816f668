// hung-service.exe: a service that holds its pipe and never answers, the way
// a helper stuck in a deadlock looks from outside.
//
//   hung-service.exe NAME PIPE   reports RUNNING, takes PIPE and lets clients
//                                connect without ever reading from them, until
//                                the service manager stops it
#include <windows.h>

#include <string>

#include "winsys/util.h"

namespace {

using kh::winsys::Handle;

std::wstring gName, gPipe;
SERVICE_STATUS_HANDLE gStatus = nullptr;
Handle gStop;

void report(DWORD state) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(gStatus, &st);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) SetEvent(gStop.get());
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  gStatus = RegisterServiceCtrlHandlerExW(gName.c_str(), handler, nullptr);
  if (!gStatus) return;
  gStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Outlives the pipe, whose closing ends the pending connect.
  OVERLAPPED ov{};
  ov.hEvent = connected.get();
  Handle pipe(CreateNamedPipeW(gPipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  report(SERVICE_RUNNING);
  if (pipe) ConnectNamedPipe(pipe.get(), &ov);
  // Whoever connects waits for an answer that never comes.
  WaitForSingleObject(gStop.get(), INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  gName = argv[1];
  gPipe = argv[2];
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
