// The handlers of the pipe's methods: hello, start, stop, status, logs and
// uninstall.
#pragma once

#include <cstdint>
#include <memory>

#include "core/core.h"
#include "wire/logring.h"
#include "wire/protocol.h"
#include "wire/singbox.h"

namespace kh {

struct MethodDeps {
  Core* core = nullptr;
  std::shared_ptr<LogRing> log;
  SingBoxInfo singbox;  // captured once at start-up
  int64_t pid = 0;      // the service's own process id
};

Reply helloMethod(const MethodDeps& d, const Peer& peer);
Reply startMethod(const MethodDeps& d, const Peer& peer, std::string_view params);
Reply stopMethod(const MethodDeps& d, std::string_view params);
Reply statusMethod(const MethodDeps& d);
Reply logsMethod(const MethodDeps& d, std::string_view params);

// The whole table over one set of dependencies (which must outlive it).
Methods makeMethods(const MethodDeps& d);

// A policy rejection anywhere in the chain is config_rejected "Field Reason";
// anything else is bad_request with the error's own text.
apiError policyError(const Error& e);

}  // namespace kh
