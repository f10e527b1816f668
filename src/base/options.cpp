#include "base/options.h"

#include <fmt/format.h>

#include "base/goquote.h"

namespace kh {

namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'z')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error parseError() { return Error("parse error"); }
Error rangeError() { return Error("value out of range"); }

// strconv.ParseUint(s, 0, 64) on the unsigned part.
Result<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return parseError();
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return parseError();
    }
    if (d >= base) return parseError();
    // Overflow is reported as soon as it happens, before later bad digits.
    if (n >= cutoff) return rangeError();
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return rangeError();
    n = n1;
  }
  if (underscores && !underscoreOk(whole)) return parseError();
  return n;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string listText(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

std::string replaceNewlines(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\n')
      out += "\n    \t";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

bool isHelpRequested(const Error& e) { return e.message() == kHelpRequested; }

Result<int64_t> parseGoInt(std::string_view s) {
  if (s.empty()) return parseError();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto u = parseUnsigned(s);
  if (!u) return u.error();
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *u >= cutoff) return rangeError();
  if (neg && *u > cutoff) return rangeError();
  if (neg) return static_cast<int64_t>(0 - *u);
  return static_cast<int64_t>(*u);
}

Result<bool> parseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return parseError();
}

OptionSet::OptionSet(std::string name, OptionOutput out)
    : name_(std::move(name)), out_(std::move(out)) {}

OptionSet::Option& OptionSet::define(std::string name, Kind kind, std::string help) {
  Option& o = options_[std::move(name)];
  o = Option{};
  o.kind = kind;
  o.help = std::move(help);
  return o;
}

OptionSet& OptionSet::addString(std::string name, std::string def, std::string help) {
  Option& o = define(std::move(name), Kind::String, std::move(help));
  o.defText = def;
  o.str = std::move(def);
  return *this;
}

OptionSet& OptionSet::addBool(std::string name, bool def, std::string help) {
  Option& o = define(std::move(name), Kind::Bool, std::move(help));
  o.defText = boolText(def);
  o.boolean = def;
  return *this;
}

OptionSet& OptionSet::addInt(std::string name, int64_t def, std::string help) {
  Option& o = define(std::move(name), Kind::Int, std::move(help));
  o.defText = std::to_string(def);
  o.integer = def;
  return *this;
}

OptionSet& OptionSet::addList(std::string name, std::vector<std::string> def, std::string help) {
  Option& o = define(std::move(name), Kind::List, std::move(help));
  o.defText = listText(def);
  o.list = std::move(def);
  return *this;
}

Error OptionSet::fail(std::string message) const {
  if (out_) out_(message + "\n" + usage());
  return Error(std::move(message));
}

Result<std::vector<std::string>> OptionSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        if (out_) out_(usage());
        return Error(std::string(kHelpRequested));
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Option& o = it->second;

    if (o.kind == Kind::Bool) {
      // A switch never takes the next argument: "-v false" leaves "false".
      if (hasValue) {
        auto b = parseGoBool(value);
        if (!b)
          return fail(fmt::format("invalid boolean value {} for -{}: {}", goQuote(value), name,
                                  b.error().message()));
        o.boolean = *b;
      } else {
        o.boolean = true;
      }
    } else {
      if (!hasValue && i < args.size()) {
        hasValue = true;
        value = args[i++];
      }
      if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
      switch (o.kind) {
        case Kind::String:
          o.str = std::string(value);
          break;
        case Kind::List:
          o.list.emplace_back(value);
          break;
        case Kind::Int: {
          auto n = parseGoInt(value);
          if (!n)
            return fail(fmt::format("invalid value {} for flag -{}: {}", goQuote(value), name,
                                    n.error().message()));
          o.integer = *n;
          break;
        }
        case Kind::Bool:
          break;
      }
    }
    o.set = true;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

Status OptionSet::parseAll(const std::vector<std::string>& args) {
  auto rest = parse(args);
  if (!rest) return rest.error();
  if (!rest->empty())
    return fail(fmt::format("argument provided but not expected: {}", goQuote(rest->front())));
  return {};
}

const OptionSet::Option* OptionSet::find(std::string_view name, Kind kind) const {
  auto it = options_.find(name);
  if (it == options_.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

const std::string& OptionSet::getString(std::string_view name) const {
  static const std::string empty;
  const Option* o = find(name, Kind::String);
  return o ? o->str : empty;
}

bool OptionSet::getBool(std::string_view name) const {
  const Option* o = find(name, Kind::Bool);
  return o && o->boolean;
}

int64_t OptionSet::getInt(std::string_view name) const {
  const Option* o = find(name, Kind::Int);
  return o ? o->integer : 0;
}

const std::vector<std::string>& OptionSet::getList(std::string_view name) const {
  static const std::vector<std::string> empty;
  const Option* o = find(name, Kind::List);
  return o ? o->list : empty;
}

bool OptionSet::isSet(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.set;
}

bool OptionSet::isDefined(std::string_view name) const { return options_.count(name) != 0; }

std::string OptionSet::usage() const { return fmt::format("Usage of {}:\n{}", name_, defaults()); }

std::string OptionSet::defaults() const {
  std::string out;
  for (const auto& [name, o] : options_) {
    std::string line = "  -" + name;

    // A backquoted word in the help names the value; otherwise the kind does.
    std::string help = o.help;
    std::string valueName;
    bool quoted = false;
    if (const size_t a = help.find('`'); a != std::string::npos) {
      if (const size_t b = help.find('`', a + 1); b != std::string::npos) {
        valueName = help.substr(a + 1, b - a - 1);
        help.replace(a, b - a + 1, valueName);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (o.kind) {
        case Kind::String:
          valueName = "string";
          break;
        case Kind::Int:
          valueName = "int";
          break;
        case Kind::List:
          valueName = "value";
          break;
        case Kind::Bool:
          break;
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceNewlines(help);

    const char* zero = "";
    if (o.kind == Kind::Bool) zero = "false";
    if (o.kind == Kind::Int) zero = "0";
    if (o.kind == Kind::List) zero = "[]";
    if (o.defText != zero) {
      line += fmt::format(" (default {})", o.kind == Kind::String ? goQuote(o.defText) : o.defText);
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace kh
