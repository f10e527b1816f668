// Command-line options with the rules of Go's flag package (ContinueOnError).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kh {

// The message of the error parse returns for -h, -help or --help when no
// such option is defined.
inline constexpr std::string_view kHelpRequested = "flag: help requested";
bool isHelpRequested(const Error& e);

// Receives what parse prints on failure: the message line followed by the
// usage, in a single call.
using OptionOutput = std::function<void(std::string_view)>;

// Integers as strconv.ParseInt(s, 0, 64): optional sign; 0x, 0b, 0o or a
// bare leading 0 select the base; underscores only between digits (or after
// the base prefix). Errors are "parse error" or "value out of range".
Result<int64_t> parseGoInt(std::string_view s);
// 1 t T TRUE true True, 0 f F FALSE false False; otherwise "parse error".
Result<bool> parseGoBool(std::string_view s);

class OptionSet {
 public:
  explicit OptionSet(std::string name, OptionOutput out = {});

  void setOutput(OptionOutput out) { out_ = std::move(out); }
  const std::string& name() const { return name_; }

  // Defining a name again replaces the earlier option. A backquoted word in
  // the help text names the value in the usage ("`port` to listen on").
  OptionSet& addString(std::string name, std::string def, std::string help);
  OptionSet& addBool(std::string name, bool def, std::string help);
  OptionSet& addInt(std::string name, int64_t def, std::string help);
  // Each occurrence appends to the list, which starts as def.
  OptionSet& addList(std::string name, std::vector<std::string> def, std::string help);

  // Parses options up to the first non-option argument (or past "--") and
  // returns the arguments after them. On error the message and the usage go
  // to the output and the error carries the message.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);
  // The same for a command that takes options only: a word left after them
  // is refused as an unknown option is, with the message
  // "argument provided but not expected: <quoted word>" and the usage.
  Status parseAll(const std::vector<std::string>& args);

  // Values by name; an undefined name or one of another kind reads as the
  // zero value.
  const std::string& getString(std::string_view name) const;
  bool getBool(std::string_view name) const;
  int64_t getInt(std::string_view name) const;
  const std::vector<std::string>& getList(std::string_view name) const;
  // Whether the option appeared on the command line.
  bool isSet(std::string_view name) const;
  bool isDefined(std::string_view name) const;

  // "Usage of <name>:\n" followed by defaults().
  std::string usage() const;
  // One entry per option, sorted by name, e.g. "  -port int\n    \tport (default 80)\n".
  std::string defaults() const;

 private:
  enum class Kind { String, Bool, Int, List };
  struct Option {
    Kind kind;
    std::string help;
    std::string defText;  // the default as shown in the usage
    std::string str;
    bool boolean = false;
    int64_t integer = 0;
    std::vector<std::string> list;
    bool set = false;
  };

  Option& define(std::string name, Kind kind, std::string help);
  const Option* find(std::string_view name, Kind kind) const;
  Error fail(std::string message) const;

  std::string name_;
  OptionOutput out_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace kh
