#include "linsys/tun.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <string>

#include "linsys/fd.h"
#include "linsys/process.h"

namespace kh::linsys {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A small /proc file whole; "" when it cannot be read.
std::string readSmall(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string data;
  if (!fd) return data;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || data.size() > 65536) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Whether the process in dir (/proc/PID) has a descriptor of the TUN name.
bool holds(const std::string& dir, std::string_view name) {
  Dir fds(::opendir((dir + "/fd").c_str()));
  if (!fds) return false;
  const std::string iff = "\niff:\t" + std::string(name) + "\n";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
  while (const dirent* e = ::readdir(fds.get())) {
    if (!allDigits(e->d_name)) continue;
    char target[PATH_MAX];
    const std::string link = dir + "/fd/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != "/dev/net/tun") continue;
    if (("\n" + readSmall(dir + "/fdinfo/" + e->d_name)).find(iff) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

Result<std::vector<uint32_t>> TunHolderUids(std::string_view name) {
  Dir proc(::opendir("/proc"));
  if (!proc) return Error::posix(errno, "opendir /proc：" + errnoText(errno));
  std::vector<uint32_t> uids;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
  while (const dirent* e = ::readdir(proc.get())) {
    if (!allDigits(e->d_name)) continue;
    // Held first, so that the uid read is that of the process whose
    // descriptors were read, not of a later one with its pid.
    int pid = 0;
    const std::string_view digits(e->d_name);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc())
      continue;
    Result<Process> p = OpenProcess(pid);
    if (!p || !holds(std::string("/proc/") + e->d_name, name)) continue;
    Result<uint32_t> uid = ProcessUid(*p);
    if (uid) uids.push_back(*uid);
  }
  return uids;
}

}  // namespace kh::linsys
