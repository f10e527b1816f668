#include "base/files_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"

namespace kh {
namespace {

Error errnoError(std::string_view lead, int e) {
  return Error::kind(e == ENOENT ? ErrorKind::NotFound : ErrorKind::Errno,
                     std::string(lead) + errnoText(e), e);
}

Error notRegular(const std::string& path) {
  return Error::kind(ErrorKind::NotRegular, path + " 不是普通文件");
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads fd to its end, or to one byte past limit.
Result<std::string> readAll(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read " + path + ": ", errno);
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - data.size())
      return Error(fmt::format("{} 太大（超过 {} 字节）", path, limit));
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errnoError("open " + path + ": ", errno);
  return readAll(fd.get(), path, SIZE_MAX);
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: a FIFO would hold the open until somebody writes to it.
  // O_NOFOLLOW: a link as the last name is refused, not followed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return notRegular(path);
    return errnoError("open " + path + ": ", errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return notRegular(path);
  return readAll(fd.get(), path, limit);
}

namespace {

// Why name in dir could not be opened as a directory: a link, or something
// else. level is the path up to it, for the text.
Error notADirectory(int dir, const std::string& name, const std::string& level,
                    const std::string& lead) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error::posix(ELOOP, lead + level + " 是链接");
  return Error::posix(ENOTDIR, lead + level + " 不是目录");
}

// Opens the directory path level by level, from "/" or the working
// directory: each level from its parent's descriptor with O_NOFOLLOW, so a
// link at any level is refused, never followed, and a level swapped for a
// link after it was checked cannot lead anywhere else. With create, a
// missing level is made in its parent first (0777 less the umask). The
// levels above the last are opened only to be searched (O_PATH); the last
// with the access last gives.
Result<Fd> openDirLevels(const std::string& path, bool create, int last, const std::string& lead) {
  std::vector<std::pair<std::string, size_t>> levels;  // a name and where it ends in path
  for (size_t pos = 0; pos < path.size();) {
    const size_t end = std::min(path.find('/', pos), path.size());
    std::string name = path.substr(pos, end - pos);
    if (!name.empty() && name != ".") levels.emplace_back(std::move(name), end);
    pos = end + 1;
  }
  const char* start = !path.empty() && path[0] == '/' ? "/" : ".";
  Fd dir(::open(start, (levels.empty() ? last : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errnoError(lead, errno);
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string& name = levels[i].first;
    const int flags =
        (i + 1 == levels.size() ? last : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(dir.get(), name.c_str(), flags));
    if (!next && errno == ENOENT && create) {
      // Somebody else's mkdir in between is as good as ours.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return errnoError(lead, errno);
      next = Fd(::openat(dir.get(), name.c_str(), flags));
    }
    if (!next) {
      const int e = errno;
      if (e == ENOTDIR || e == ELOOP)
        return notADirectory(dir.get(), name, path.substr(0, levels[i].second), lead);
      return errnoError(lead, e);
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

Result<int> openDirNoFollow(const std::string& path, int flags, const std::string& lead) {
  auto dir = openDirLevels(path, false, flags, lead);
  if (!dir) return dir.error();
  return dir->release();
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  auto dir = openDirLevels(path, true, O_PATH, "mkdir " + path + ": ");
  if (!dir) return dir.error();
  return {};
}

namespace {

// Creates path new (O_EXCL fails on any entry of that name, a link
// included, and never follows one), of mode 0600, and writes data whole,
// synced first when asked. What it created goes again when the write fails.
Status createNew(const std::string& path, std::string_view data, bool sync) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    const int e = errno;
    if (e == EEXIST)
      return Error::kind(ErrorKind::Exists, "create " + path + ": " + errnoText(e), e);
    return errnoError("create " + path + ": ", e);
  }
  auto failed = [&](int e) {
    ::close(fd.release());
    ::unlink(path.c_str());
    return errnoError("write " + path + ": ", e);
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return failed(errno);
  if (::close(fd.release()) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return errnoError("write " + path + ": ", e);
  }
  return {};
}

// Through a new temporary: opening path itself would write through a link
// or a second name planted there, or wait on a FIFO.
Status writeWhole(const std::string& path, std::string_view data, bool sync) {
  static std::atomic<uint64_t> counter{0};
  const std::string stem = path + ".tmp-" + std::to_string(::getpid()) + "-w";
  AtomicWriteSteps steps;
  steps.name = [&](unsigned) { return stem + std::to_string(counter++); };
  steps.create = [sync](const std::string& p, std::string_view d) { return createNew(p, d, sync); };
  return writeFileAtomic(path, data, steps);
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data) {
  return writeWhole(path, data, false);
}

Status createFileSynced(const std::string& path, std::string_view data) {
  return createNew(path, data, true);
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return errnoError("remove " + path + ": ", errno);
  return {};
}

namespace {

// Closes a directory stream (and the descriptor it took over).
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in an open directory, without "." and "..".
Result<std::vector<std::string>> listNames(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return errnoError("readdir " + path + ": ", errno);
      return names;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Removes name in the directory parent and, for a directory, everything in
// it. Each directory is opened from its parent's descriptor without
// following a link, and its entries are removed through its own descriptor:
// a directory swapped for a link meanwhile is never entered. Goes on past
// failures and returns the first.
Status removeAt(int parent, const std::string& name, const std::string& path) {
  // Anything but a directory (a link, a FIFO) goes as the entry itself.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return errnoError("remove " + path + ": ", errno);
  Fd fd(::openat(parent, name.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return {};
    // No longer a directory: the entry itself goes.
    if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(parent, name.c_str(), 0) == 0) return {};
    return errnoError("remove " + path + ": ", errno);
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return errnoError("remove " + path + ": ", errno);
  fd.release();
  auto names = listNames(dir.get(), path);
  if (!names) return names.error();
  Status first;
  for (const std::string& n : *names) {
    std::string below = path;
    below += '/';
    below += n;
    Status st = removeAt(::dirfd(dir.get()), n, below);
    if (!st && first) first = st;
  }
  dir.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first)
    first = errnoError("remove " + path + ": ", errno);
  return first;
}

}  // namespace

Status removeAll(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The folders above path are the caller's to trust; from there on nothing
  // is followed.
  Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return {};
    return errnoError("remove " + path + ": ", errno);
  }
  return removeAt(parent.get(), name, path);
}

Status restrictToOwner(const std::string& path) {
  const std::string lead = "chmod " + path + ": ";
  // O_RDONLY, not O_PATH: fchmod needs a descriptor of the directory itself.
  auto dir = openDirLevels(path, false, O_RDONLY | O_NONBLOCK | O_NOCTTY, lead);
  if (!dir) return dir.error();
  if (::fchmod(dir->get(), 0700) != 0) return errnoError(lead, errno);
  return {};
}

Status writeFileSynced(const std::string& path, std::string_view data) {
  return writeWhole(path, data, true);
}

Result<PathInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errnoError("stat " + path + ": ", errno);
  PathInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.link = S_ISLNK(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  return info;
}

char pathSeparator() { return '/'; }

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from + ": ", errno);
  return {};
}

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  return errnoError("rename " + from + ": ", errno);
}

}  // namespace kh
