// Throw-away system accounts for tests that need other users or groups:
// made with the Debian tools, removed on every way out, and the account
// files checked afterwards to be byte for byte as they were, but for the
// lines of other throw-away accounts, which tests beside make and remove
// meanwhile. Linux only; needs root.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "linsys/users.h"
#include "linux_run.h"

namespace khtest {

inline constexpr const char* kAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                                "/etc/gshadow"};
// Every throw-away account's name starts so.
inline constexpr std::string_view kThrowAwayPrefix = "kh-t-";

// The account files as they are, without the lines tests beside may change
// meanwhile: other throw-away accounts, and kestrune-core, which the demo
// and the figures make for their own length when a machine lacks it.
inline std::string accountFilesNow() {
  std::string out;
  for (const char* f : kAccountFiles) {
    out += std::string("== ") + f + "\n";
    std::istringstream in(kh::readFile(f).value_or(""));
    for (std::string l; std::getline(in, l);)
      if (!l.starts_with(kThrowAwayPrefix) && !l.starts_with("kestrune-core:")) out += l + "\n";
  }
  return out;
}

// A system user (no home, no login shell, a group of its own unless extra
// says -N) or a system group, named kh-t-TAG-PID.
class ThrowAwayAccount {
 public:
  static ThrowAwayAccount user(const std::string& tag, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> add = {"/usr/sbin/useradd", "-r", "-M", "-s", "/usr/sbin/nologin"};
    add.insert(add.end(), extra.begin(), extra.end());
    return ThrowAwayAccount(nameFor(tag), std::move(add), "/usr/sbin/userdel");
  }
  static ThrowAwayAccount group(const std::string& tag) {
    return ThrowAwayAccount(nameFor(tag), {"/usr/sbin/groupadd", "-r"}, "/usr/sbin/groupdel");
  }

  ~ThrowAwayAccount() { remove(); }
  ThrowAwayAccount(ThrowAwayAccount&& o) noexcept
      : name_(std::move(o.name_)),
        del_(std::move(o.del_)),
        before_(std::move(o.before_)),
        created_(std::exchange(o.created_, false)),
        uid_(o.uid_),
        gid_(o.gid_) {}
  ThrowAwayAccount(const ThrowAwayAccount&) = delete;
  ThrowAwayAccount& operator=(const ThrowAwayAccount&) = delete;
  ThrowAwayAccount& operator=(ThrowAwayAccount&&) = delete;

  // Removes it now; the account files must then be as they were before it.
  void remove() {
    if (!created_) return;
    created_ = false;
    const Run r = runProgram({del_, name_}, {}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(accountFilesNow(), before_) << "the account files changed around " << name_;
    for (const char* f : kAccountFiles) {
      std::istringstream in(kh::readFile(f).value_or(""));
      for (std::string l; std::getline(in, l);)
        EXPECT_EQ(l.find(name_), std::string::npos) << f << ": " << l;
    }
  }

  bool ok() const { return created_ && gid_ != 0; }
  const std::string& name() const { return name_; }
  uint32_t uid() const { return uid_; }  // a group's: 0
  uint32_t gid() const { return gid_; }

 private:
  ThrowAwayAccount(std::string name, std::vector<std::string> add, std::string del)
      : name_(std::move(name)), del_(std::move(del)), before_(accountFilesNow()) {
    add.push_back(name_);
    const Run r = runProgram(add, {}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    created_ = r.status == 0;
    EXPECT_TRUE(created_) << show(r);
    if (!created_) return;
    if (del_.ends_with("userdel")) {
      if (auto u = kh::linsys::LookupUser(name_); u && *u) {
        uid_ = (*u)->uid;
        gid_ = (*u)->gid;
      }
    } else if (auto g = kh::linsys::LookupGroup(name_); g && *g) {
      gid_ = **g;
    }
  }
  static std::string nameFor(const std::string& tag) {
    return std::string(kThrowAwayPrefix) + tag + "-" + std::to_string(::getpid());
  }

  std::string name_, del_, before_;
  bool created_ = false;
  uint32_t uid_ = 0, gid_ = 0;
};

}  // namespace khtest
