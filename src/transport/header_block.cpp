// Reading header blocks (header_block.h).
#include "transport/header_block.h"

#include <curl/curl.h>

#include <cstring>

namespace transport::detail {

using common::StartsWithTextAscii;

bool HasHeader(const std::vector<std::string>& ALines, const char* AName) {
    size_t N = std::strlen(AName);
    for (const std::string& Line : ALines) {
        if (!StartsWithTextAscii(Line, AName)) continue;
        // The prefix match alone is not enough. For AName "Accept", the line "Accept-Encoding:
        // gzip" also starts with it, but has '-' at index 6 where only blanks and then a colon may
        // stand, so it does not count.
        size_t Pos = N;
        while (Pos < Line.size() && (Line[Pos] == ' ' || Line[Pos] == '\t')) ++Pos;
        if (Pos < Line.size() && Line[Pos] == ':') return true;
    }
    return false;
}

bool SplitHeaderBlock(const char* AHeaders, DWORD ALength, std::vector<std::string>& ALines) {
    // A null block is accepted only with length 0; null with a length of -1 is refused, so the
    // strlen below never sees it.
    if (!AHeaders) return ALength == 0;
    size_t Length = ALength == static_cast<DWORD>(-1) ? std::strlen(AHeaders) : ALength;
    bool Ok = true;
    common::ForEachCrLfPiece(std::string_view(AHeaders, Length), [&](std::string_view Line) {
        // The assignment both records the refusal and stops the walk. Lines before the bad one are
        // already in ALines, so a caller must not use the list after false.
        if (!common::IsOneHeaderLine(Line)) return Ok = false;
        if (!Line.empty()) ALines.emplace_back(Line);
        return true;
    });
    return Ok;
}

std::string RealmOf(const std::string& ARawHeaders, const char* AHeader) {
    std::string Realm;
    ForEachHeaderLine(ARawHeaders, AHeader, [&](const std::string& Line) {
        // The lower-case copy serves only the search. ASCII lowering keeps every position, so R
        // also indexes Line, from which the realm is cut with its letter case intact.
        const std::string LowerLine = common::LowerAscii(Line);
        size_t R = LowerLine.find("realm=");
        if (R == std::string::npos) return true;
        R += 6;
        if (R < Line.size() && Line[R] == '"') {
            size_t Close = Line.find('"', R + 1);
            // For Basic realm="abc" the opening quote is at R = 12 and Close is 16, so 16 - 12 - 1
            // = 3 characters are taken from 13. Without a closing quote the rest of the line is
            // taken.
            Realm = Line.substr(R + 1, Close == std::string::npos ? std::string::npos : Close - R - 1);
        } else {
            size_t Stop = Line.find_first_of(", ", R);
            Realm = Line.substr(R, Stop == std::string::npos ? std::string::npos : Stop - R);
        }
        return false;
    });
    return Realm;
}

long AuthMaskOf(const std::string& ARawHeaders, const char* AHeader) {
    long Mask = 0;
    ForEachHeaderLine(ARawHeaders, AHeader, [&](const std::string& Line) {
        std::string Value = Line.substr(std::strlen(AHeader));
        // For a value of blanks only, find_first_not_of gives npos and erase empties the string,
        // so no scheme matches and the mask is unchanged.
        Value.erase(0, Value.find_first_not_of(" \t"));
        if (StartsWithTextAscii(Value, "Basic")) Mask |= CURLAUTH_BASIC;
        else if (StartsWithTextAscii(Value, "Digest")) Mask |= CURLAUTH_DIGEST;
        else if (StartsWithTextAscii(Value, "NTLM")) Mask |= CURLAUTH_NTLM;
        else if (StartsWithTextAscii(Value, "Negotiate")) Mask |= CURLAUTH_NEGOTIATE;
        return true;
    });
    return Mask;
}

}  // namespace transport::detail
