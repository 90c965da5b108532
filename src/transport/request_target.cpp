// The request target (request_target.h).
#include "transport/request_target.h"

#include <cstring>

#include "common/text.h"

namespace transport::detail {

// Builds the target in one pass over the name, with a single flag deciding what a "#" does: it is
// escaped before the first "?" and ends the output after it.
std::string EncodePath(const std::string& AObject) {
    const auto IsHexDigit = [](char C) { return common::HexDigitValue(C) >= 0; };
    std::string Path;
    if (AObject.empty() || AObject[0] != '/') Path += '/';
    bool InQuery = false;
    for (size_t I = 0; I < AObject.size(); ++I) {
        const unsigned char C = static_cast<unsigned char>(AObject[I]);
        if (C == '?' && !InQuery) InQuery = true;
        else if (C == '#' && InQuery) break;
        // An escape needs two more characters: "%41" passes unchanged, while a final "%4" becomes
        // "%254".
        const bool StrayPercent =
            C == '%' && (I + 2 >= AObject.size() || !IsHexDigit(AObject[I + 1]) || !IsHexDigit(AObject[I + 2]));
        if (C <= 0x20 || C >= 0x7F || std::strchr("\"<>\\^`{|}", C) != nullptr || StrayPercent || C == '#') {
            common::AppendPercentEscape(Path, C);
        } else {
            Path += static_cast<char>(C);
        }
    }
    return Path;
}

}  // namespace transport::detail
