#pragma once
/// The request target a send puts on its request line.
///
/// Thread safety: pure functions.

#include <string>

namespace transport::detail {

/// The object name as a request target: a leading "/" supplied, and every byte that may not
/// appear raw in a path or query escaped (controls, blanks, bytes from 0x80 up, the unsafe set
/// "<>\"\\^`{|}", a "%" that starts no escape, and "#" in the path). The first "?" starts the
/// query, in which a raw "#" starts a fragment, never sent. Existing escapes go out as written.
std::string EncodePath(const std::string& AObject);

}  // namespace transport::detail
