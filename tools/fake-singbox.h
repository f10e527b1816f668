// What the stand-in sing-box (fake-singbox.cpp) asks of the system it runs
// on. One half per system: fake-singbox_windows.cpp, fake-singbox_linux.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

// The stand-in itself: its arguments in UTF-8, argument 0 included; the
// result is the exit code.
int run(const std::vector<std::string>& args);

// The system as Go names it in "sing-box version".
extern const char* const kGoOs;
// The largest exit code the system hands to the parent whole.
extern const uint32_t kMaxExitCode;

// Standard output and standard error: every byte, or until a write fails.
void out(std::string_view text);
void err(std::string_view text);

struct LocalTime {
  int year, month, day, hour, minute, second;
  long offsetMinutes;  // east of UTC
};
LocalTime localTime();

void sleepMs(int64_t ms);
uint32_t processId();
// A high-resolution counter for "tick" lines, in the system's own units.
int64_t perfCounter();

// Creates the missing levels of dir and enters it; "" or why it failed.
std::string enterDir(const std::string& dir);
// The whole file into text, or false with the system's text in error.
bool readFile(const std::string& path, std::string& text, std::string& error);

std::string currentDir();
// "NAME=value" entries in the system's order.
std::vector<std::string> environment();

// Facts only some systems have, each as lines on standard error; false on a
// system that has no such facts.
bool printIds();   // UID, GID, GROUPS, PIDS
bool printCaps();  // CAP lines
bool printFds();   // FD lines

// Starts "<self> grandchild <ms>" holding this process's standard handles;
// "" or why it failed.
std::string spawnGrandchild(int64_t ms);

// The polite stop the system has (CTRL_BREAK, SIGTERM), caught from
// construction on.
class PoliteStop {
 public:
  // ignore: stops arrive and are dropped, as a child that ignores them.
  explicit PoliteStop(bool ignore);
  ~PoliteStop();
  PoliteStop(const PoliteStop&) = delete;
  PoliteStop& operator=(const PoliteStop&) = delete;

  // Waits up to ms (negative: without end). True when a stop came that is
  // not ignored; false when the time passed (or, now and then, earlier).
  bool wait(int64_t ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The Clash API's TCP listener: accepts and closes connections until it is
// destroyed.
class ClashApi {
 public:
  // host empty: every address. addr is the configured text, for errors.
  static std::unique_ptr<ClashApi> listen(const std::string& host, const std::string& port,
                                          const std::string& addr, std::string& error);
  virtual ~ClashApi() = default;
};

}  // namespace fake
