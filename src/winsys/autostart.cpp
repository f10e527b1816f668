#include "winsys/autostart.h"

#include "winsys/registry.h"

namespace kh::winsys {

Result<AutostartState> AutostartStatus(std::string_view name) {
  AutostartState st;
  auto cmd = readString(HKEY_CURRENT_USER, kRunKey, name);
  if (!cmd) return cmd.error();
  if (!*cmd) return st;
  st.present = true;
  st.command = std::move(**cmd);
  // Only the lowest bit of the first byte counts; anything unreadable or of
  // another type leaves the entry enabled.
  auto approved = readValue(HKEY_CURRENT_USER, kStartupApprovedKey, name);
  st.disabled = approved && *approved && (*approved)->type == REG_BINARY &&
                !(*approved)->data.empty() && ((*approved)->data[0] & 1) != 0;
  return st;
}

Status SetAutostart(std::string_view name, std::string_view command, bool on) {
  Status st = on ? writeString(HKEY_CURRENT_USER, kRunKey, name, command)
                 : deleteValue(HKEY_CURRENT_USER, kRunKey, name);
  if (!st) return st;
  return deleteValue(HKEY_CURRENT_USER, kStartupApprovedKey, name);
}

}  // namespace kh::winsys
