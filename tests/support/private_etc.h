// A private copy of /etc in which the names kestrune-core and kestrune are
// the test's own throw-away accounts, and the words that run a program with
// it over /etc in a mount namespace of its own: the program sees the
// installed names, the machine's accounts stay as they are. A whole copy,
// not a file mounted over /etc/passwd: that would be unmounted as soon as
// other tests add or remove a user (the file it covers is replaced).
// Linux only; needs root.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "base/files.h"
#include "linux_run.h"

namespace khtest {

// The lines of text but those that name name.
inline std::string withoutEntry(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string out;
  for (std::string l; std::getline(in, l);)
    if (!l.starts_with(name + ":")) out += l + "\n";
  return out;
}

// Copies /etc to etc (once) and makes kestrune-core core's ids and, when
// groupLine is given ("GID:MEMBERS"), kestrune that group; without it there
// is no kestrune. False when the copy could not be made.
inline bool makePrivateEtc(const std::string& etc, const ThrowAwayAccount& core,
                           const std::string& groupLine = {}) {
  // Its status is not looked at: a file that others' useradd makes and
  // removes meanwhile (passwd+, the locks) may be gone before it is copied.
  if (!kh::pathExists(etc)) (void)runProgram({"/bin/cp", "-a", "/etc", etc});
  const auto put = [](const std::string& path, const std::string& text) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) return false;
    }
    return ::chmod(path.c_str(), 0644) == 0;
  };
  const auto slurp = [](const std::string& path) { return kh::readFile(path).value_or(""); };
  if (!kh::pathExists(etc + "/passwd") || !kh::pathExists(etc + "/group")) return false;
  const std::string u = std::to_string(core.uid()), g = std::to_string(core.gid());
  return put(etc + "/passwd", withoutEntry(slurp(etc + "/passwd"), "kestrune-core") +
                                  "kestrune-core:x:" + u + ":" + g +
                                  "::/nonexistent:/usr/sbin/nologin\n") &&
         put(etc + "/group",
             withoutEntry(withoutEntry(slurp(etc + "/group"), "kestrune-core"), "kestrune") +
                 "kestrune-core:x:" + g + ":\n" +
                 (groupLine.empty() ? "" : "kestrune:x:" + groupLine + "\n"));
}

// The words that run a program with etc over /etc, in a mount namespace of
// its own.
inline std::vector<std::string> withPrivateEtc(const std::string& etc) {
  return {"/usr/bin/unshare",
          "-m",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount --bind \"$1\" /etc && shift && exec \"$@\"",
          "sh",
          etc};
}

}  // namespace khtest
