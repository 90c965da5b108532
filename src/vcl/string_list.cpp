// TStringList: lines of text, joined with CR LF and split at any of the three line breaks.

#include <string>

#include <ostrel/vcl/classes.h>

#include "common/text.h"

namespace vcl {

namespace {

using common::SameTextAscii;
using common::UpperAscii;

[[noreturn]] void RaiseIndexError(int32_t AIndex) {
    throw Exception("List index out of bounds (" + std::to_string(AIndex) + ")");
}

}  // namespace

int32_t TStringList::Add(const std::string& S) {
    FLines.push_back(S);
    return Count() - 1;
}

void TStringList::Insert(int32_t AIndex, const std::string& S) {
    if (AIndex < 0 || AIndex > Count()) RaiseIndexError(AIndex);   // Count itself appends
    FLines.insert(FLines.begin() + AIndex, S);
}

void TStringList::Delete(int32_t AIndex) {
    if (AIndex < 0 || AIndex >= Count()) RaiseIndexError(AIndex);
    FLines.erase(FLines.begin() + AIndex);
}

void TStringList::Clear() { FLines.clear(); }

const std::string& TStringList::Strings(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) RaiseIndexError(AIndex);
    return FLines[static_cast<size_t>(AIndex)];
}

void TStringList::SetStrings(int32_t AIndex, const std::string& S) {
    if (AIndex < 0 || AIndex >= Count()) RaiseIndexError(AIndex);
    FLines[static_cast<size_t>(AIndex)] = S;
}

std::string TStringList::Text() const {
    size_t Length = 0;
    for (const std::string& Line : FLines) Length += Line.size() + 2;
    std::string Result;
    Result.reserve(Length);
    for (const std::string& Line : FLines) {
        Result += Line;
        Result += "\r\n";
    }
    return Result;
}

void TStringList::SetText(const std::string& AValue) {
    std::vector<std::string> Lines;
    size_t Start = 0;
    const size_t Size = AValue.size();
    while (Start < Size) {
        size_t End = Start;
        while (End < Size && AValue[End] != '\r' && AValue[End] != '\n') ++End;
        Lines.emplace_back(AValue, Start, End - Start);
        // CR LF is one break; a lone CR or a lone LF is one too. A last line without a break
        // still counts, and a break at the very end opens no further line.
        if (End < Size && AValue[End] == '\r') ++End;
        if (End < Size && AValue[End] == '\n') ++End;
        Start = End;
    }
    FLines = std::move(Lines);
}

void TStringList::Assign(const TStringList* ASource) {
    if (ASource == nullptr) throw Exception("Cannot assign a nil to a TStringList");
    if (ASource == this) return;
    FLines = ASource->FLines;
}

int32_t TStringList::IndexOf(const std::string& S) const {
    for (size_t I = 0; I < FLines.size(); ++I)
        if (SameTextAscii(FLines[I], S)) return static_cast<int32_t>(I);
    return -1;
}

}  // namespace vcl
