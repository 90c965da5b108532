// The response header block split into ResponseHeaders' lines, on any bytes: the walk the
// component runs over the block it queries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <ostrel/vcl/classes.h>

#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string_view Block(reinterpret_cast<const char*>(AData), ASize);
    vcl::TStringList Lines;
    common::ForEachCrLfLine(Block, [&](std::string_view ALine) { Lines.Add(std::string(ALine)); });
    // Every line is a piece of the block without its line end, and the pieces never add up to more.
    size_t Total = 0;
    for (int32_t I = 0; I < Lines.Count(); ++I) {
        const std::string& Line = Lines[I];
        if (Line.empty() || Line.find("\r\n") != std::string::npos) __builtin_trap();
        if (Block.find(Line) == std::string_view::npos) __builtin_trap();
        Total += Line.size() + 2;
    }
    if (Total > ASize + 2) __builtin_trap();
    return 0;
}
