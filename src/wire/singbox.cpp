#include "wire/singbox.h"

#include "base/files.h"
#include "base/sha256.h"
#include "base/trim.h"

namespace kh {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";
}

void SingBoxInfo::writeJSON(json::Writer& w) const {
  w.beginObject()
      .key("path")
      .string(path)
      .key("version")
      .string(version)
      .key("sha256")
      .string(sha256)
      .endObject();
}

std::string versionFromOutput(std::string_view output) {
  std::string_view first = trimAsciiSpace(output);
  first = first.substr(0, first.find('\n'));
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < first.size();) {
    size_t b = first.find_first_not_of(kSpace, i);
    if (b == std::string_view::npos) break;
    size_t e = first.find_first_of(kSpace, b);
    if (e == std::string_view::npos) e = first.size();
    fields.push_back(first.substr(b, e - b));
    i = e;
  }
  if (fields.size() >= 3 && fields[0] == "sing-box" && fields[1] == "version")
    return std::string(fields[2]);
  return std::string(first);
}

std::string fileSHA256(const std::string& path) {
  auto data = readFile(path);
  if (!data) return "";
  return sha256Hex(*data);
}

}  // namespace kh
