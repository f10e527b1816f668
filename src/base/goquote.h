// Double-quoted literals with Go's escaping rules (strconv.Quote): any byte
// string comes out printable and unambiguous in messages.
#pragma once

#include <string>
#include <string_view>

namespace kh {

// s in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v; an
// invalid UTF-8 byte as \xNN; printable code points as they are; other
// ASCII controls as \xNN; other code points as \uNNNN or \UNNNNNNNN.
std::string goQuote(std::string_view s);

}  // namespace kh
