#pragma once
// Small text helpers shared by every layer: ASCII letter case (HTTP names are ASCII and compared
// without regard to case, RFC 9110 §5.1) and walking a block of CR LF lines.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <string>
#include <string_view>

namespace common {

constexpr char UpperAscii(char AChar) { return AChar >= 'a' && AChar <= 'z' ? static_cast<char>(AChar - 'a' + 'A') : AChar; }
constexpr char LowerAscii(char AChar) { return AChar >= 'A' && AChar <= 'Z' ? static_cast<char>(AChar - 'A' + 'a') : AChar; }

inline std::string UpperAscii(std::string_view AText) {
    std::string Result(AText);
    for (char& C : Result) C = UpperAscii(C);
    return Result;
}

inline std::string LowerAscii(std::string_view AText) {
    std::string Result(AText);
    for (char& C : Result) C = LowerAscii(C);
    return Result;
}

constexpr bool IsAlphaAscii(char AChar) { return (AChar >= 'a' && AChar <= 'z') || (AChar >= 'A' && AChar <= 'Z'); }
constexpr bool IsDigitAscii(char AChar) { return AChar >= '0' && AChar <= '9'; }

/// The value of a hexadecimal digit, or -1 for any other character.
constexpr int HexDigitValue(char AChar) {
    if (IsDigitAscii(AChar)) return AChar - '0';
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    return -1;
}

/// AOut gets C as a percent escape, "%XX" in upper-case hexadecimal (RFC 3986 §2.1).
inline void AppendPercentEscape(std::string& AOut, unsigned char C) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    AOut += '%';
    AOut += Hex[C >> 4];
    AOut += Hex[C & 15];
}

/// Where the password of a URL's user information stands ("scheme://user:PASSWORD@host/..."; a
/// proxy may come without a scheme): its first character and its length, or npos when the URL has
/// none. Those who store or show a URL leave it out or mask it.
inline std::pair<size_t, size_t> UrlPasswordSpan(std::string_view AUrl) {
    constexpr auto None = std::pair<size_t, size_t>{std::string_view::npos, 0};
    const size_t SchemeEnd = AUrl.find("://");
    const size_t AuthorityStart = SchemeEnd == std::string_view::npos ? 0 : SchemeEnd + 3;
    const size_t AuthorityEnd = std::min(AUrl.find_first_of("/?#", AuthorityStart), AUrl.size());
    const size_t At = AUrl.rfind('@', AuthorityEnd == 0 ? 0 : AuthorityEnd - 1);
    if (At == std::string_view::npos || At < AuthorityStart) return None;
    const size_t Colon = AUrl.find(':', AuthorityStart);
    if (Colon == std::string_view::npos || Colon > At) return None;
    return {Colon + 1, At - Colon - 1};
}

/// Equal but for the case of ASCII letters.
inline bool SameTextAscii(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (UpperAscii(A[I]) != UpperAscii(B[I])) return false;
    return true;
}

/// AText begins with APrefix, but for the case of ASCII letters.
inline bool StartsWithTextAscii(std::string_view AText, std::string_view APrefix) {
    return AText.size() >= APrefix.size() && SameTextAscii(AText.substr(0, APrefix.size()), APrefix);
}

/// Without leading and trailing spaces and tabs (the optional white space of RFC 9110 §5.6.3).
inline std::string TrimBlanks(std::string_view AText) {
    size_t Begin = 0, End = AText.size();
    while (Begin < End && (AText[Begin] == ' ' || AText[Begin] == '\t')) ++Begin;
    while (End > Begin && (AText[End - 1] == ' ' || AText[End - 1] == '\t')) --End;
    return std::string(AText.substr(Begin, End - Begin));
}

/// A CR, LF or NUL inside a text bound for the request line or a header line would end it early
/// and let the rest act as a line of its own.
inline bool HasLineBreakOrNul(std::string_view AText) {
    for (char C : AText)
        if (C == '\r' || C == '\n' || C == '\0') return true;
    return false;
}

/// A NUL inside a text handed on as a C string would end it there, and the rest would be lost
/// without anyone seeing it.
inline bool HasNul(std::string_view AText) { return AText.find('\0') != std::string_view::npos; }

/// AText can stand as one header line: no line break or NUL, and no leading blank, which would
/// continue the line before it (obs-fold, RFC 9112 §5.2).
inline bool IsOneHeaderLine(std::string_view AText) {
    return !HasLineBreakOrNul(AText) && (AText.empty() || (AText.front() != ' ' && AText.front() != '\t'));
}

/// Calls AVisit with each line of a CR LF block, up to the first empty line (the one that closes a
/// header block) or the end of the text; no empty line is visited.
template <typename F>
void ForEachCrLfLine(std::string_view ABlock, F&& AVisit);

/// Calls AVisit with every piece of ABlock between CR LF pairs, empty ones included; AVisit
/// returns false to stop. A final piece without CR LF is visited too; nothing after a final CR LF.
template <typename F>
void ForEachCrLfPiece(std::string_view ABlock, F&& AVisit) {
    size_t Start = 0;
    while (Start < ABlock.size()) {
        size_t End = ABlock.find("\r\n", Start);
        if (End == std::string_view::npos) End = ABlock.size();
        if (!AVisit(ABlock.substr(Start, End - Start))) return;
        Start = End + 2;
    }
}

template <typename F>
void ForEachCrLfLine(std::string_view ABlock, F&& AVisit) {
    ForEachCrLfPiece(ABlock, [&](std::string_view ALine) {
        if (ALine.empty()) return false;
        AVisit(ALine);
        return true;
    });
}

}  // namespace common
