#pragma once
/// Reading header blocks: the caller's block for a send, split into lines, and what a response's
/// raw head says (a header present, a challenge's realm and schemes).
///
/// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

#include <ostrel/transport/wininet.h>

#include "common/text.h"

namespace transport::detail {

/// True when one of ALines is a header named AName ("Accept" matches "Accept:" and "accept :").
bool HasHeader(const std::vector<std::string>& ALines, const char* AName);

/// The header block as lines. The block's lines end with CR LF; a CR, LF or NUL left inside a
/// line would let the caller's text start a header or a request of its own, so it is refused.
bool SplitHeaderBlock(const char* AHeaders, DWORD ALength, std::vector<std::string>& ALines);

/// Calls AVisit with each line of a raw header block that starts with AHeader (a name with its
/// colon, any letter case); AVisit returns false to stop.
template <typename F>
void ForEachHeaderLine(const std::string& ARawHeaders, const char* AHeader, F&& AVisit) {
    common::ForEachCrLfPiece(ARawHeaders, [&](std::string_view APiece) {
        const std::string Line(APiece);
        return !common::StartsWithTextAscii(Line, AHeader) || AVisit(Line);
    });
}

/// The value of the realm="..." parameter of the first challenge line named AHeader.
std::string RealmOf(const std::string& ARawHeaders, const char* AHeader);

/// The schemes (CURLAUTH_* bits) that the challenge lines named AHeader offer.
long AuthMaskOf(const std::string& ARawHeaders, const char* AHeader);

}  // namespace transport::detail
