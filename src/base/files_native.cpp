#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/files.h"

namespace kh {
namespace {

Error errnoError(std::string_view lead, int e) {
  return Error::kind(e == ENOENT ? ErrorKind::NotFound : ErrorKind::Errno,
                     std::string(lead) + errnoText(e), e);
}

// Reads fd to its end and closes it.
Result<std::string> readAndClose(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errnoError("read " + path + ": ", e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path + ": ", errno);
  return readAndClose(fd, path);
}

Result<std::string> readRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Error::kind(ErrorKind::NotRegular, path + " 不是普通文件");
    return errnoError("open " + path + ": ", errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return Error::kind(ErrorKind::NotRegular, path + " 不是普通文件");
  }
  return readAndClose(fd, path);
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::fromErrorCode(ec, "mkdir " + path + ": " + ec.message());
  return {};
}

namespace {

// Creates or truncates path and writes data whole, with a sync first when
// asked.
Status writeWhole(const std::string& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open " + path + ": ", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return errnoError("write " + path + ": ", e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0)
    return errnoError("write " + path + ": ", errno);
  return {};
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data) {
  return writeWhole(path, data, false);
}

Status createFileSynced(const std::string& path, std::string_view data) {
  // O_EXCL fails on any entry of that name, a link included, and never
  // follows one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int e = errno;
    if (e == EEXIST)
      return Error::kind(ErrorKind::Exists, "create " + path + ": " + errnoText(e), e);
    return errnoError("create " + path + ": ", e);
  }
  auto failed = [&](int e) {
    ::close(fd);
    ::unlink(path.c_str());
    return errnoError("write " + path + ": ", e);
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return errnoError("write " + path + ": ", e);
  }
  return {};
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return errnoError("remove " + path + ": ", errno);
  return {};
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::kind(ErrorKind::System, "remove " + path + ": " + ec.message(), ec.value());
  return {};
}

Status restrictToOwner(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return errnoError("chmod " + path + ": ", errno);
  return {};
}

Status writeFileSynced(const std::string& path, std::string_view data) {
  return writeWhole(path, data, true);
}

Result<PathInfo> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path + ": ", errno);
  PathInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  return info;
}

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
