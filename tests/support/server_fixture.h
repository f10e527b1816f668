// Pieces the server tests share, in memory and over real pipes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/server.h"
#include "wire/protocol.h"

namespace khtest {

using namespace kh;  // the fakes implement kh's interfaces

// Log lines, collected from any thread.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// "hello" answers with the caller's Peer.
inline Methods echoMethods() {
  Methods m;
  m.hello = [](const Peer& p, std::string_view) {
    json::Writer w;
    p.writeJSON(w);
    return Reply::ok(w);
  };
  return m;
}

}  // namespace khtest
