#include "linsys/handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "linsys/fd.h"

namespace kh::linsys {
namespace {

Error errnoError(int e, const std::string& lead) { return Error::posix(e, lead + errnoText(e)); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the directory fd, without "." and "..". fd stays open.
Result<std::vector<std::string>> namesIn(int fd, const std::string& path) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errnoError(errno, "fcntl " + path + "：");
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
  if (!dir) return errnoError(errno, "opendir " + path + "：");
  copy.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return errnoError(errno, "readdir " + path + "：");
      return names;
    }
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
}

Error refused(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Error::posix(ELOOP, path + " 是链接");
  return Error::posix(EPERM, path + " 不是 helper 自己写的普通文件或目录");
}

// Ours, new and plain: a directory, or a regular file of one name.
bool plainOfOurs(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return false;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

// Hands name in the directory parent over, what it holds first. The entry
// is looked at without following a link, opened the same way (never a
// FIFO or device: only what the look found plain), and checked again on the
// descriptor, which the changes then act on.
Status handOverAt(int parent, const std::string& name, const std::string& path, uint32_t uid,
                  uint32_t gid) {
  struct stat seen {};
  if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoError(errno, "stat " + path + "：");
  if (!plainOfOurs(seen)) return refused(path, seen);
  const bool dir = S_ISDIR(seen.st_mode);
  Fd fd(::openat(
      parent, name.c_str(),
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0)));
  if (!fd) {
    if (errno == ELOOP) return Error::posix(ELOOP, path + " 是链接");
    return errnoError(errno, "open " + path + "：");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError(errno, "stat " + path + "：");
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !plainOfOurs(st))
    return refused(path, st);
  if (dir) {
    Result<std::vector<std::string>> names = namesIn(fd.get(), path);
    if (!names) return names.error();
    for (const std::string& n : *names) {
      std::string below = path;
      below += '/';
      below += n;
      if (Status s = handOverAt(fd.get(), n, below, uid, gid); !s) return s;
    }
  }
  // The mode first: a chown by root clears the set-id bits, and the mode
  // is whole before the user owns the entry.
  if (::fchmod(fd.get(), dir ? 0700 : 0600) != 0) return errnoError(errno, "chmod " + path + "：");
  if (::fchown(fd.get(), uid, gid) != 0) return errnoError(errno, "chown " + path + "：");
  return {};
}

}  // namespace

Status HandOverDir(const std::string& dir, uint32_t uid, uint32_t gid) {
  std::vector<std::string> levels;
  for (size_t pos = 0; pos < dir.size();) {
    const size_t end = std::min(dir.find('/', pos), dir.size());
    std::string name = dir.substr(pos, end - pos);
    if (!name.empty() && name != ".") levels.push_back(std::move(name));
    pos = end + 1;
  }
  const bool up = std::find(levels.begin(), levels.end(), "..") != levels.end();
  if (dir.empty() || dir[0] != '/' || levels.empty() || up)
    return Error::posix(EINVAL, dir + " 不是不含 .. 的绝对路径");
  Fd parent(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errnoError(errno, "open /：");
  std::string path;
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    path += "/" + levels[i];
    Fd next(::openat(parent.get(), levels[i].c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!next) {
      const int e = errno;
      struct stat st {};
      if ((e == ELOOP || e == ENOTDIR) &&
          ::fstatat(parent.get(), levels[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return Error::posix(ELOOP, path + " 是链接");
      return errnoError(e, "open " + path + "：");
    }
    parent = std::move(next);
  }
  // Only the last level above dir is made passable: those higher up are the
  // installer's to set.
  if (levels.size() > 1 && ::fchmod(parent.get(), 0711) != 0)
    return errnoError(errno, "chmod " + path + "：");
  return handOverAt(parent.get(), levels.back(), path + "/" + levels.back(), uid, gid);
}

}  // namespace kh::linsys
