#include "cmd/main.h"

#include "cmd/client.h"
#include "cmd/run.h"

namespace kh {

std::string usageText() {
  // The general part, then the platform part which begins with a line feed.
  static constexpr std::string_view kGeneral =
      "\n"
      "  kestrune-helper run [--socket 地址] [--singbox 路径] [--state 目录] [--settings 文件]\n"
      "  kestrune-helper version\n"
      "  kestrune-helper ctl 方法 ['JSON 参数'] [--socket 地址]\n";
  std::string text = versionLine();
  text += '\n';
  text += kGeneral;
  text += platformUsage();
  return text;
}

int runMain(const Args& argv, Streams& io, const PlatformFn& platform) {
  if (argv.size() < 2) {
    io.err(usageText());
    return 2;
  }
  const std::string& word = argv[1];
  Args rest(argv.begin() + 2, argv.end());
  if (word == "-h" || word == "help" || word == "--help") {
    io.err(usageText());
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    Status st = takeNoArguments("version", rest, io);
    if (st) st = writeResult(io, versionLine() + "\n");
    if (!st) {
      io.err("kestrune-helper: " + st.error().message() + "\n");
      return 1;
    }
    return 0;
  }
  PlatformOutcome outcome;
  if (word == "ctl")
    outcome = {true, cmdCtl(rest, io)};
  else if (word == "run")
    outcome = {true, cmdRun(argv[0], rest, io)};
  else
    outcome = platform(word, rest, io);
  if (!outcome.handled) {
    if (std::string note = unavailableNote(word); !note.empty())
      io.err("kestrune-helper: " + note + "\n");
    io.err(usageText());
    return 2;
  }
  if (!outcome.status) {
    io.err("kestrune-helper: " + outcome.status.error().message() + "\n");
    return exitStatusOf(outcome.status.error());
  }
  return 0;
}

}  // namespace kh
