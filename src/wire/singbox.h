// What the service reports about the sing-box executable it runs.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kh {

struct SingBoxInfo {
  std::string path;     // "path"
  std::string version;  // "version": empty when it cannot be learned
  std::string sha256;   // "sha256": empty when the file cannot be read

  void writeJSON(json::Writer& w) const;
};

// The version from the trimmed output of "sing-box version": the third field
// of a first line "sing-box version X ...", else that whole first line.
std::string versionFromOutput(std::string_view output);

// The file's SHA-256 as 64 lower-case hex digits, or "" on any failure.
std::string fileSHA256(const std::string& path);

}  // namespace kh
