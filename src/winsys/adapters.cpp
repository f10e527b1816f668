#include "winsys/adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before the IP Helper types
#include <iphlpapi.h>

#include "winsys/util.h"

namespace kh::winsys {
namespace {

// The IP Helper library is not one of the system's known DLLs: its functions
// are bound by name from the system directory, never through the import
// table.
constexpr const wchar_t* kIpHlp = L"iphlpapi.dll";

using GetAdaptersAddressesFn = ULONG WINAPI(ULONG family, ULONG flags, void* reserved,
                                            IP_ADAPTER_ADDRESSES* buf, ULONG* size);
// The row and notification type are never looked at.
using ChangeCallback = void WINAPI(void* context, void* row, int type);
using NotifyFn = DWORD WINAPI(USHORT family, ChangeCallback* cb, void* context, BOOLEAN initial,
                              HANDLE* handle);

constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                         GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_GATEWAYS;  // 0x8E
static_assert(kFlags == 0x8E);
constexpr int kMaxCalls = 5;
// Longer than any socket address; a stated length beyond it is cut.
constexpr INT kMaxSockaddr = 128;

std::string wideOrEmpty(const wchar_t* s) { return s ? fromWide(s) : std::string(); }

class Subscription final : public NetSubscription {
 public:
  explicit Subscription(std::function<void()> onChange) : onChange_(std::move(onChange)) {}
  // The registrations go first (members end in reverse order); cancelling
  // waits for callbacks in progress, so onChange_ outlives every call.
  ~Subscription() override = default;

  void registerWith(const char* name) {
    auto* notify = systemFunc<NotifyFn>(kIpHlp, name);
    if (!notify) return;
    HANDLE h = nullptr;
    if (notify(AF_UNSPEC, &callback, this, FALSE, &h) == NO_ERROR)
      regs_.push_back(ChangeNotify::adopt(h));
  }

 private:
  static void WINAPI callback(void* context, void*, int) {
    static_cast<Subscription*>(context)->onChange_();
  }

  std::function<void()> onChange_;
  std::vector<ChangeNotify> regs_;
};

}  // namespace

Result<std::vector<AdapterInfo>> ListAdapters() {
  auto* get = systemFunc<GetAdaptersAddressesFn>(kIpHlp, "GetAdaptersAddresses");
  if (!get) return sysError("GetAdaptersAddresses：", ERROR_PROC_NOT_FOUND);
  ULONG size = 16384;
  std::vector<ULONGLONG> buf;  // 8-byte aligned, as the records need
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < kMaxCalls && rc == ERROR_BUFFER_OVERFLOW; ++call) {
    buf.assign(size / sizeof(ULONGLONG) + 1, 0);
    size = static_cast<ULONG>(buf.size() * sizeof(ULONGLONG));
    rc =
        get(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No adapter at all is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<AdapterInfo>{};
  // The system's own text: netwatch --once fails with it as it is.
  if (rc != NO_ERROR) return sysError("", rc);

  std::vector<AdapterInfo> list;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    AdapterInfo info;
    info.name = wideOrEmpty(a->FriendlyName);
    info.description = wideOrEmpty(a->Description);
    info.operStatus = static_cast<uint32_t>(a->OperStatus);
    info.ifType = a->IfType;
    info.luid = a->Luid.Value;
    info.ipv4Metric = a->Ipv4Metric;
    info.ipv6Metric = a->Ipv6Metric;
    for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
      const SOCKET_ADDRESS& sa = g->Address;
      if (!sa.lpSockaddr || sa.iSockaddrLength <= 0) continue;
      info.gateways.emplace_back(reinterpret_cast<const char*>(sa.lpSockaddr),
                                 static_cast<size_t>(std::min(sa.iSockaddrLength, kMaxSockaddr)));
    }
    list.push_back(std::move(info));
  }
  return list;
}

std::unique_ptr<NetSubscription> SubscribeNetChanges(std::function<void()> onChange) {
  auto sub = std::make_unique<Subscription>(std::move(onChange));
  sub->registerWith("NotifyRouteChange2");
  sub->registerWith("NotifyIpInterfaceChange");
  return sub;
}

}  // namespace kh::winsys
