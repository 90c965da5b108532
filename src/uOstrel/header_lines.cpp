// The response header block split into ResponseHeaders' lines.
#include "uOstrel/header_lines.h"

#include <string>

namespace uOstrel::detail {

void SplitHeaderLines(std::string_view ABlock, vcl::TStringList& ALines) {
    size_t Start = 0;
    while (Start < ABlock.size()) {
        size_t End = ABlock.find("\r\n", Start);
        if (End == std::string_view::npos) End = ABlock.size();
        if (End == Start) break;   // the empty line that closes the block
        ALines.Add(std::string(ABlock.substr(Start, End - Start)));
        Start = End + 2;
    }
}

}  // namespace uOstrel::detail
