#pragma once
// The response header block as the component lists it in ResponseHeaders.

#include <string_view>

#include <ostrel/vcl/classes.h>

namespace uOstrel::detail {

/// Adds each CR LF terminated line of ABlock to ALines, up to the empty line that closes the
/// block or the block's end (a last line without its CR LF counts). Never reads past ABlock.
void SplitHeaderLines(std::string_view ABlock, vcl::TStringList& ALines);

}  // namespace uOstrel::detail
