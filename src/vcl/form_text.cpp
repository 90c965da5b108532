// Forms as text: a component's published properties stored as
//
//   object Ostrel1: TOstrel
//     Tag = 5
//     UserAgent = 'It''s me'
//     InternetFlags = [ifKeepConnection, ifNoUi]
//     RequestHeaders.Strings = (
//       'X-A: 1')
//     OnRequestComplete = Ostrel1RequestComplete
//   end
//
// and read back. The components an owner owns follow its properties as nested blocks, each
// indented under its owner, in the owner's order:
//
//   object Form1: TComponent
//     object Ostrel1: TOstrel
//       URL = 'http://127.0.0.1/'
//     end
//   end
//
// Reading parses and checks the whole text (resolves its method names, finds every nested
// block's class and the component it is read into) before it applies anything, so that a
// malformed form changes nothing; the values are then applied through the setters in the class's
// streaming order, whatever order the text lists them in, because a setter may depend on what an
// earlier property set (a URL part composes the URL).
//
// A nested block is read into the owner's component of that name when there is one (names compare
// as identifiers do, without case), as a designer reloading a form onto the components it already
// shows expects; that component must be of the block's class. A block without a match, or without
// a name, creates a component of its class through the class registry, owned by the enclosing
// component. Components the text does not mention are left alone. When a setter raises while the
// form is applied, the exception passes on and every component this read created is deleted again;
// the components that already existed keep what was applied to them before the failure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/vcl/forms.h>

#include "common/text.h"

namespace vcl {

namespace {

using common::SameTextAscii;
using common::UpperAscii;

bool IsIdentStart(char C) { return common::IsAlphaAscii(C) || C == '_'; }
using common::IsDigitAscii;
constexpr bool IsDigit(char C) { return IsDigitAscii(C); }
bool IsIdentChar(char C) { return IsIdentStart(C) || IsDigit(C); }
/// The value of a digit of a decimal or ($) hexadecimal number, or -1.
int DigitValue(char C, bool AHex) { return AHex ? common::HexDigitValue(C) : IsDigit(C) ? C - '0' : -1; }
bool IsPlainChar(unsigned char C) { return C >= 32 && C < 127; }

// ---- Writing -------------------------------------------------------------------------------------

// Pieces of a long string hold at most this many of its bytes, so that no line runs on and on.
constexpr size_t PieceLength = 64;

// Quotes a string: printable runs in single quotes with ' doubled, every other byte as #nn, the
// parts joined without separators; a long string goes on in pieces joined by " +" at line end.
void AppendString(std::string& AOut, const std::string& S, const std::string& AContinuationIndent) {
    if (S.empty()) {
        AOut += "''";
        return;
    }
    const size_t Length = S.size();
    size_t I = 0;
    size_t PieceStart = 0;
    while (I < Length) {
        if (IsPlainChar(static_cast<unsigned char>(S[I]))) {
            AOut += '\'';
            while (I < Length && IsPlainChar(static_cast<unsigned char>(S[I])) && I - PieceStart < PieceLength) {
                if (S[I] == '\'') AOut += '\'';
                AOut += S[I++];
            }
            AOut += '\'';
        } else {
            AOut += '#';
            AOut += std::to_string(static_cast<unsigned char>(S[I++]));
        }
        if (I - PieceStart >= PieceLength && I < Length) {
            AOut += " +\n";
            AOut += AContinuationIndent;
            PieceStart = I;
        }
    }
}

std::string SetText(const TPropInfo& AProp, uint64_t ABits) {
    std::string Out = "[";
    bool First = true;
    for (unsigned Bit = 0; Bit < 64; ++Bit) {
        if (!((ABits >> Bit) & 1u)) continue;
        // A member without a name cannot be written in a form that can be read back.
        if (Bit >= AProp.SetMembers.size()) continue;
        if (!First) Out += ", ";
        Out += AProp.SetMembers[Bit];
        First = false;
    }
    return Out + "]";
}

// ---- Reading: tokens -----------------------------------------------------------------------------

enum class TTokenKind { EndOfText, Ident, Number, String, Symbol, Error };

struct TToken {
    TTokenKind Kind = TTokenKind::EndOfText;
    int Line = 1;
    std::string Text;      // Ident: the name; String: the bytes; Error: the message
    int64_t Number = 0;
    char Symbol = 0;
};

class TLexer {
public:
    explicit TLexer(const std::string& AText) : FText(AText) {}

    const TToken& Peek() {
        if (!FPeeked) FPeeked = Scan();
        return *FPeeked;
    }
    TToken Next() {
        TToken T = Peek();
        FPeeked.reset();
        return T;
    }
    bool NextIsSymbol(char ASymbol) {
        const TToken& T = Peek();
        return T.Kind == TTokenKind::Symbol && T.Symbol == ASymbol;
    }

private:
    bool AtEnd() const { return FPos >= FText.size(); }
    char Char(size_t AAhead = 0) const { return FPos + AAhead < FText.size() ? FText[FPos + AAhead] : '\0'; }

    void SkipSpace() {
        while (!AtEnd()) {
            const char C = FText[FPos];
            if (C == '\n' || (C == '\r' && Char(1) != '\n')) {
                ++FLine;
                ++FPos;
            } else if (C == ' ' || C == '\t' || C == '\r' || C == '\f' || C == '\v') {
                ++FPos;
            } else {
                break;
            }
        }
    }

    TToken Fail(int ALine, std::string AMessage) {
        TToken T;
        T.Kind = TTokenKind::Error;
        T.Line = ALine;
        T.Text = std::move(AMessage);
        FPos = FText.size();   // nothing after an error is worth reading
        return T;
    }

    TToken Scan() {
        SkipSpace();
        TToken T;
        T.Line = FLine;
        if (AtEnd()) {
            // A last line break opens no line of its own: "missing end" names the last line.
            const bool EndsWithBreak = !FText.empty() && (FText.back() == '\n' || FText.back() == '\r');
            T.Line = EndsWithBreak && FLine > 1 ? FLine - 1 : FLine;
            return T;
        }
        const char C = Char();
        if (IsIdentStart(C)) {
            const size_t Start = FPos;
            while (IsIdentChar(Char()) || (Char() == '.' && IsIdentStart(Char(1)))) ++FPos;
            T.Kind = TTokenKind::Ident;
            T.Text = FText.substr(Start, FPos - Start);
            return T;
        }
        if (IsDigit(C) || C == '$' || (C == '-' && (IsDigit(Char(1)) || Char(1) == '$'))) return ScanNumber(T);
        if (C == '\'' || C == '#') return ScanString(T);
        if (std::string("=:[](),+").find(C) != std::string::npos) {
            ++FPos;
            T.Kind = TTokenKind::Symbol;
            T.Symbol = C;
            return T;
        }
        const auto Byte = static_cast<unsigned char>(C);
        return Fail(T.Line, IsPlainChar(Byte) ? std::string("unexpected character '") + C + "'"
                                              : "unexpected character #" + std::to_string(Byte));
    }

    TToken ScanNumber(TToken& T) {
        const bool Negative = Char() == '-';
        if (Negative) ++FPos;
        const bool Hex = Char() == '$';
        if (Hex) ++FPos;
        // Accumulated as a magnitude so that the most negative 64-bit value still fits.
        uint64_t Magnitude = 0;
        const uint64_t Limit = Negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        size_t Digits = 0;
        bool Overflow = false;
        for (;; ++FPos, ++Digits) {
            const char D = Char();
            const int Digit = DigitValue(D, Hex);
            if (Digit < 0) break;
            const unsigned Value = static_cast<unsigned>(Digit);
            const unsigned Base = Hex ? 16 : 10;
            if (Magnitude > (Limit - Value) / Base) Overflow = true;
            else Magnitude = Magnitude * Base + Value;
        }
        if (Digits == 0 || IsIdentChar(Char()) || Char() == '.') return Fail(T.Line, "invalid number");
        if (Overflow) return Fail(T.Line, "integer out of range");
        T.Kind = TTokenKind::Number;
        T.Number = Negative ? static_cast<int64_t>(0 - Magnitude) : static_cast<int64_t>(Magnitude);
        return T;
    }

    // One string token: quoted runs and #nn codes written next to each other.
    TToken ScanString(TToken& T) {
        T.Kind = TTokenKind::String;
        for (;;) {
            if (Char() == '\'') {
                ++FPos;
                for (;;) {
                    if (AtEnd() || Char() == '\n' || Char() == '\r') return Fail(T.Line, "unterminated string");
                    if (Char() == '\'') {
                        if (Char(1) != '\'') break;
                        ++FPos;   // a doubled quote stands for one
                    }
                    T.Text += FText[FPos++];
                }
                ++FPos;   // the closing quote
            } else if (Char() == '#') {
                ++FPos;
                const bool Hex = Char() == '$';
                if (Hex) ++FPos;
                unsigned Code = 0;
                size_t Digits = 0;
                for (;; ++FPos, ++Digits) {
                    const char D = Char();
                    const int Digit = DigitValue(D, Hex);
                    if (Digit < 0) break;
                    const unsigned Value = static_cast<unsigned>(Digit);
                    Code = Code * (Hex ? 16 : 10) + Value;
                    if (Code > 255) return Fail(T.Line, "invalid character code");
                }
                if (Digits == 0) return Fail(T.Line, "invalid character code");
                T.Text += static_cast<char>(Code);
            } else {
                return T;
            }
        }
    }

    const std::string& FText;
    size_t FPos = 0;
    int FLine = 1;
    std::optional<TToken> FPeeked;
};

// ---- Reading: the form ---------------------------------------------------------------------------

// A hostile or broken text must not exhaust the stack through recursion.
constexpr int MaxNesting = 32;

struct TParsedValue {
    const TPropInfo* Prop = nullptr;
    int Line = 0;
    std::string WrittenName;        // as the text spells it, for messages
    int64_t Ordinal = 0;
    std::string String;             // String; Event: the method name
    std::vector<std::string> Lines; // StringList
    TNotifyEvent Event;
};

struct TParsedObject {
    int Line = 0;
    std::optional<std::string> Name;
    const TClassInfo* Info = nullptr;
    std::vector<TParsedValue> Values;     // in text order
    std::vector<TParsedObject> Children;  // in text order
    // Found before anything is applied: the existing component the block is read into, or
    // nullptr when the block creates one.
    TComponent* Target = nullptr;
};

class TFormParser {
public:
    TFormParser(const std::string& AText, const TClassInfo& ARootInfo) : FLexer(AText), FRootInfo(ARootInfo) {}

    TParsedObject Parse() {
        const TToken Object = FLexer.Next();
        if (Object.Kind == TTokenKind::Error) Fail(Object.Line, Object.Text);
        if (Object.Kind != TTokenKind::Ident || !SameTextAscii(Object.Text, "object")) Fail(Object.Line, "'object' expected");
        TParsedObject Root = ParseObject(Object.Line, 0);
        const TToken After = FLexer.Next();
        if (After.Kind == TTokenKind::Error) Fail(After.Line, After.Text);
        if (After.Kind != TTokenKind::EndOfText) Fail(After.Line, "text after 'end'");
        return Root;
    }

    [[noreturn]] static void Fail(int ALine, const std::string& AMessage) {
        throw Exception("Line " + std::to_string(ALine) + ": " + AMessage);
    }
    [[noreturn]] static void FailProp(int ALine, const std::string& AProp, const std::string& AMessage) {
        Fail(ALine, "property '" + AProp + "': " + AMessage);
    }

private:
    // The block after its "object" keyword, up to and including its "end".
    TParsedObject ParseObject(int AObjectLine, int ADepth) {
        TParsedObject Object;
        Object.Line = AObjectLine;
        ParseHeader(Object, ADepth);
        for (;;) {
            TToken T = FLexer.Next();
            if (T.Kind == TTokenKind::EndOfText) Fail(T.Line, "'end' expected");
            if (T.Kind == TTokenKind::Error) Fail(T.Line, T.Text);
            if (T.Kind == TTokenKind::Ident && SameTextAscii(T.Text, "end")) break;
            if (T.Kind == TTokenKind::Ident && SameTextAscii(T.Text, "object")) {
                if (ADepth + 1 > MaxNesting) Fail(T.Line, "objects nested too deep");
                Object.Children.push_back(ParseObject(T.Line, ADepth + 1));
                continue;
            }
            if (T.Kind == TTokenKind::Ident && (SameTextAscii(T.Text, "inherited") || SameTextAscii(T.Text, "inline")))
                Fail(T.Line, "'" + T.Text + "' blocks are not supported");
            if (T.Kind != TTokenKind::Ident) Fail(T.Line, "property name expected");
            // The framework's layout: an object's own values, then the objects it owns.
            if (!Object.Children.empty()) Fail(T.Line, "properties come before the nested objects");
            ParseProperty(T, Object);
        }
        return Object;
    }

    void ParseHeader(TParsedObject& AObject, int ADepth) {
        // "object Name: TClass", or "object TClass" for a component without a name; all on one line,
        // so that a missing class name is not taken from the first property's name.
        TToken ClassName = ExpectPlainIdent(AObject.Line, "object name or class name expected");
        if (FLexer.NextIsSymbol(':')) {
            FLexer.Next();
            AObject.Name = ClassName.Text;
            ClassName = ExpectPlainIdent(AObject.Line, "class name expected");
        }
        if (ADepth == 0) {
            if (!SameTextAscii(ClassName.Text, FRootInfo.ClassName))
                Fail(ClassName.Line,
                     "class '" + ClassName.Text + "' does not match the component's class '" + FRootInfo.ClassName + "'");
            AObject.Info = &FRootInfo;
        } else {
            AObject.Info = FindClassInfo(ClassName.Text);
            if (AObject.Info == nullptr) Fail(ClassName.Line, "class '" + ClassName.Text + "' is not registered");
        }
    }

    TToken ExpectPlainIdent(int AHeaderLine, const char* AWhat) {
        TToken T = FLexer.Next();
        if (T.Kind == TTokenKind::Error) Fail(T.Line, T.Text);
        if (T.Kind != TTokenKind::Ident || T.Line != AHeaderLine || T.Text.find('.') != std::string::npos)
            Fail(AHeaderLine, AWhat);
        return T;
    }

    void ParseProperty(const TToken& ANameToken, TParsedObject& AObject) {
        const TClassInfo& Info = *AObject.Info;
        const std::string& Written = ANameToken.Text;
        const size_t Dot = Written.find('.');
        const std::string Base = Written.substr(0, Dot);
        const TPropInfo* Prop = Info.FindProperty(Base);
        if (Prop == nullptr) Fail(ANameToken.Line, "unknown property '" + Written + "'");
        if (Dot != std::string::npos) {
            if (!SameTextAscii(Written.substr(Dot + 1), "Strings")) Fail(ANameToken.Line, "unknown property '" + Written + "'");
            if (Prop->Kind != TPropKind::StringList) FailProp(ANameToken.Line, Base, "not a string list");
        }
        const TToken Equals = FLexer.Next();
        if (Equals.Kind == TTokenKind::Error) FailProp(Equals.Line, Base, Equals.Text);
        if (Equals.Kind != TTokenKind::Symbol || Equals.Symbol != '=') FailProp(Equals.Line, Base, "'=' expected");

        const bool IsName = SameTextAscii(Prop->Name, "Name");
        bool Duplicate = IsName && AObject.Name.has_value();
        for (const TParsedValue& V : AObject.Values) Duplicate = Duplicate || V.Prop == Prop;
        if (Duplicate) FailProp(ANameToken.Line, Base, "given more than once");

        TParsedValue Value;
        Value.Prop = Prop;
        Value.Line = ANameToken.Line;
        Value.WrittenName = Base;
        switch (Prop->Kind) {
            case TPropKind::Integer: {
                const TToken T = ExpectValue(Base, TTokenKind::Number, "integer expected");
                if (T.Number < INT32_MIN || T.Number > INT32_MAX) FailProp(T.Line, Base, "integer out of range");
                Value.Ordinal = T.Number;
                break;
            }
            case TPropKind::Boolean: {
                const TToken T = ExpectValue(Base, TTokenKind::Ident, "boolean expected");
                if (SameTextAscii(T.Text, "True")) Value.Ordinal = 1;
                else if (SameTextAscii(T.Text, "False")) Value.Ordinal = 0;
                else FailProp(T.Line, Base, "boolean expected");
                break;
            }
            case TPropKind::String:
                Value.String = ParseString(Base);
                break;
            case TPropKind::Set:
                Value.Ordinal = static_cast<int64_t>(ParseSet(*Prop, Base));
                break;
            case TPropKind::StringList:
                Value.Lines = ParseList(Base);
                break;
            case TPropKind::Event: {
                const TToken T = ExpectValue(Base, TTokenKind::Ident, "method name expected");
                if (T.Text.find('.') != std::string::npos) FailProp(T.Line, Base, "method name expected");
                Value.String = T.Text;
                break;
            }
        }
        if (!HasWriter(*Prop)) FailProp(ANameToken.Line, Base, "cannot be written");
        AObject.Values.push_back(std::move(Value));
    }

    static bool HasWriter(const TPropInfo& AProp) {
        switch (AProp.Kind) {
            case TPropKind::Integer:
            case TPropKind::Boolean:
            case TPropKind::Set: return static_cast<bool>(AProp.SetOrdinal);
            case TPropKind::String: return static_cast<bool>(AProp.SetString);
            case TPropKind::StringList: return static_cast<bool>(AProp.SetList);
            case TPropKind::Event: return static_cast<bool>(AProp.SetEvent);
        }
        return false;
    }

    TToken ExpectValue(const std::string& AProp, TTokenKind AKind, const char* AWhat) {
        TToken T = FLexer.Next();
        if (T.Kind == TTokenKind::Error) FailProp(T.Line, AProp, T.Text);
        if (T.Kind != AKind) FailProp(T.Line, AProp, AWhat);
        return T;
    }

    // A string, or several joined with '+' (a long string goes on over lines).
    std::string ParseString(const std::string& AProp) {
        std::string Result = ExpectValue(AProp, TTokenKind::String, "string expected").Text;
        while (FLexer.NextIsSymbol('+')) {
            FLexer.Next();
            Result += ExpectValue(AProp, TTokenKind::String, "string expected after '+'").Text;
        }
        return Result;
    }

    uint64_t ParseSet(const TPropInfo& AProp, const std::string& AName) {
        const TToken Open = FLexer.Next();
        if (Open.Kind == TTokenKind::Error) FailProp(Open.Line, AName, Open.Text);
        if (Open.Kind != TTokenKind::Symbol || Open.Symbol != '[') FailProp(Open.Line, AName, "set expected");
        uint64_t Bits = 0;
        if (FLexer.NextIsSymbol(']')) {
            FLexer.Next();
            return Bits;
        }
        for (;;) {
            const TToken Member = ExpectValue(AName, TTokenKind::Ident, "set member expected");
            size_t Ordinal = 0;
            while (Ordinal < AProp.SetMembers.size() && !SameTextAscii(AProp.SetMembers[Ordinal], Member.Text)) ++Ordinal;
            if (Ordinal >= AProp.SetMembers.size() || Ordinal >= 64)
                FailProp(Member.Line, AName, "unknown set member '" + Member.Text + "'");
            Bits |= uint64_t{1} << Ordinal;
            const TToken Separator = FLexer.Next();
            if (Separator.Kind == TTokenKind::Error) FailProp(Separator.Line, AName, Separator.Text);
            if (Separator.Kind == TTokenKind::Symbol && Separator.Symbol == ']') return Bits;
            if (Separator.Kind != TTokenKind::Symbol || Separator.Symbol != ',') FailProp(Separator.Line, AName, "',' or ']' expected");
        }
    }

    std::vector<std::string> ParseList(const std::string& AProp) {
        const TToken Open = FLexer.Next();
        if (Open.Kind == TTokenKind::Error) FailProp(Open.Line, AProp, Open.Text);
        if (Open.Kind != TTokenKind::Symbol || Open.Symbol != '(') FailProp(Open.Line, AProp, "string list expected");
        std::vector<std::string> Lines;
        for (;;) {
            if (FLexer.NextIsSymbol(')')) {
                FLexer.Next();
                return Lines;
            }
            const TToken& Peeked = FLexer.Peek();
            if (Peeked.Kind == TTokenKind::EndOfText) FailProp(Peeked.Line, AProp, "')' expected");
            if (Peeked.Kind != TTokenKind::String && Peeked.Kind != TTokenKind::Error)
                FailProp(Peeked.Line, AProp, "string or ')' expected");
            Lines.push_back(ParseString(AProp));
        }
    }

    TLexer FLexer;
    const TClassInfo& FRootInfo;
};

void ResolveEvents(TParsedObject& AObject, const TMethodResolver& AResolve) {
    for (TParsedValue& V : AObject.Values) {
        if (V.Prop->Kind != TPropKind::Event) continue;
        if (!AResolve) TFormParser::FailProp(V.Line, V.WrittenName, "no method resolver for '" + V.String + "'");
        TNotifyEvent Handler = AResolve(V.String);
        if (!Handler) TFormParser::FailProp(V.Line, V.WrittenName, "method '" + V.String + "' not found");
        // Keep the method name with the handler, so that the form is stored with it again.
        V.Event = Handler.Name().empty() ? TNotifyEvent(V.String, std::move(Handler)) : std::move(Handler);
    }
    for (TParsedObject& Child : AObject.Children) ResolveEvents(Child, AResolve);
}

TComponent* FindOwned(TComponent* AOwner, const std::string& AName) {
    for (int32_t I = 0; I < AOwner->ComponentCount(); ++I) {
        TComponent* Each = AOwner->Components(I);
        if (!Each->Name().empty() && SameTextAscii(Each->Name(), AName)) return Each;
    }
    return nullptr;
}

// Finds, for each nested block, the existing component it is read into (AOwner is nullptr when the
// enclosing block creates its component: then every block below it creates one too).
void BindChildren(TParsedObject& AObject, TComponent* AOwner) {
    for (size_t I = 0; I < AObject.Children.size(); ++I) {
        TParsedObject& Child = AObject.Children[I];
        if (Child.Name) {
            for (size_t J = 0; J < I; ++J) {
                const auto& Earlier = AObject.Children[J].Name;
                if (Earlier && SameTextAscii(*Earlier, *Child.Name))
                    TFormParser::Fail(Child.Line, "a component named '" + *Child.Name + "' is given more than once");
            }
            Child.Target = AOwner != nullptr ? FindOwned(AOwner, *Child.Name) : nullptr;
        }
        if (Child.Target != nullptr) {
            const TClassInfo& Actual = ClassInfoOf(Child.Target);
            if (&Actual != Child.Info)
                TFormParser::Fail(Child.Line, "component '" + *Child.Name + "' is a " + Actual.ClassName + ", not a " +
                                                  Child.Info->ClassName);
        } else if (!Child.Info->Create) {
            TFormParser::Fail(Child.Line, "class '" + Child.Info->ClassName + "' cannot be created");
        }
        BindChildren(Child, Child.Target);
    }
}

void Apply(const TParsedValue& AValue, TComponent* AInstance) {
    const TPropInfo& Prop = *AValue.Prop;
    switch (Prop.Kind) {
        case TPropKind::Integer:
        case TPropKind::Boolean:
        case TPropKind::Set: Prop.SetOrdinal(AInstance, AValue.Ordinal); break;
        case TPropKind::String: Prop.SetString(AInstance, AValue.String); break;
        case TPropKind::StringList: {
            TStringList List;
            for (const std::string& Line : AValue.Lines) List.Add(Line);
            Prop.SetList(AInstance, &List);
            break;
        }
        case TPropKind::Event: Prop.SetEvent(AInstance, AValue.Event); break;
    }
}

// What one read has touched: the components it marked as loading (cleared however the read ends),
// and the components it created under existing ones (deleted again when the read fails; each takes
// whatever it owns along).
class TLoadSession {
public:
    TLoadSession() = default;
    TLoadSession(const TLoadSession&) = delete;
    TLoadSession& operator=(const TLoadSession&) = delete;
    ~TLoadSession() {
        if (!FCommitted)
            for (auto It = FCreatedRoots.rbegin(); It != FCreatedRoots.rend(); ++It) delete *It;
        for (TComponent* Each : FLoading) {
            if (!FCommitted && IsCreated(Each)) continue;   // already deleted
            Each->SetLoading(false);
        }
    }

    void Loading(TComponent* AInstance) {
        AInstance->SetLoading(true);
        FLoading.push_back(AInstance);
    }
    void Created(TComponent* AInstance, bool AUnderExisting) {
        FCreated.push_back(AInstance);
        if (AUnderExisting) FCreatedRoots.push_back(AInstance);
    }
    void Commit() { FCommitted = true; }

private:
    bool IsCreated(TComponent* AInstance) const {
        for (TComponent* Each : FCreated)
            if (Each == AInstance) return true;
        return false;
    }

    std::vector<TComponent*> FLoading;
    std::vector<TComponent*> FCreated;
    std::vector<TComponent*> FCreatedRoots;
    bool FCommitted = false;
};

// The object's name first (it comes first in streaming order, for every component), then its
// values in streaming order, then the objects it owns in text order.
void ApplyObject(const TParsedObject& AObject, TComponent* AInstance, bool AInstanceIsNew, bool ASetName,
                 TLoadSession& ASession) {
    if (AObject.Name && ASetName) AInstance->SetName(*AObject.Name);
    for (const TPropInfo* Prop : AObject.Info->AllProperties()) {
        for (const TParsedValue& Value : AObject.Values)
            if (Value.Prop == Prop) Apply(Value, AInstance);
    }
    for (const TParsedObject& Child : AObject.Children) {
        TComponent* Target = Child.Target;
        const bool Create = Target == nullptr;
        if (Create) {
            Target = Child.Info->Create(AInstance);
            ASession.Created(Target, !AInstanceIsNew);
        }
        ASession.Loading(Target);
        // A matched component keeps the spelling of its name.
        ApplyObject(Child, Target, Create, Create, ASession);
    }
}

void WriteObject(std::string& AOut, TComponent* AInstance, const std::string& AIndent, int ADepth) {
    if (ADepth > MaxNesting) throw Exception("WriteComponentText: components nested too deep");
    const TClassInfo& Info = ClassInfoOf(AInstance);
    const std::string Indent = AIndent + "  ";
    AOut += AIndent + "object ";
    if (!AInstance->Name().empty()) AOut += AInstance->Name() + ": ";
    AOut += Info.ClassName + "\n";
    for (const TPropInfo* Prop : Info.AllProperties()) {
        // The name is the header's; a never-stored property (a password) is never written.
        if (!Prop->Stored || SameTextAscii(Prop->Name, "Name")) continue;
        switch (Prop->Kind) {
            case TPropKind::Integer:
            case TPropKind::Boolean:
            case TPropKind::Set: {
                if (!Prop->GetOrdinal) break;
                const int64_t Value = Prop->GetOrdinal(AInstance);
                if (Prop->Default && *Prop->Default == Value) break;
                AOut += Indent + Prop->Name + " = ";
                if (Prop->Kind == TPropKind::Integer) AOut += std::to_string(Value);
                else if (Prop->Kind == TPropKind::Boolean) AOut += Value != 0 ? "True" : "False";
                else AOut += SetText(*Prop, static_cast<uint64_t>(Value));
                AOut += "\n";
                break;
            }
            case TPropKind::String: {
                const auto& Get = Prop->GetStoredString ? Prop->GetStoredString : Prop->GetString;
                if (!Get) break;
                const std::string Value = Get(AInstance);
                if (Value.empty()) break;
                AOut += Indent + Prop->Name + " = ";
                AppendString(AOut, Value, Indent + "  ");
                AOut += "\n";
                break;
            }
            case TPropKind::StringList: {
                const TStringList* List = Prop->GetList ? Prop->GetList(AInstance) : nullptr;
                if (List == nullptr || List->Count() == 0) break;
                AOut += Indent + Prop->Name + ".Strings = (";
                for (int32_t I = 0; I < List->Count(); ++I) {
                    AOut += "\n" + Indent + "  ";
                    AppendString(AOut, List->Strings(I), Indent + "    ");
                }
                AOut += ")\n";
                break;
            }
            case TPropKind::Event: {
                if (!Prop->GetEvent) break;
                const TNotifyEvent Handler = Prop->GetEvent(AInstance);
                // A handler without a method name (a lambda set in code) has nothing to be stored as.
                if (!Handler || Handler.Name().empty()) break;
                AOut += Indent + Prop->Name + " = " + Handler.Name() + "\n";
                break;
            }
        }
    }
    for (int32_t I = 0; I < AInstance->ComponentCount(); ++I) WriteObject(AOut, AInstance->Components(I), Indent, ADepth + 1);
    AOut += AIndent + "end\n";
}

}  // namespace

std::string WriteComponentText(TComponent* AInstance) {
    if (AInstance == nullptr) throw Exception("WriteComponentText: no component");
    std::string Out;
    WriteObject(Out, AInstance, "", 0);
    return Out;
}

void ReadComponentText(const std::string& AText, TComponent* AInstance, TMethodResolver AResolve) {
    if (AInstance == nullptr) throw Exception("ReadComponentText: no component");
    TFormParser Parser(AText, ClassInfoOf(AInstance));
    TParsedObject Root = Parser.Parse();
    ResolveEvents(Root, AResolve);
    BindChildren(Root, AInstance);

    TLoadSession Session;
    Session.Loading(AInstance);
    ApplyObject(Root, AInstance, false, true, Session);
    Session.Commit();
}

}  // namespace vcl
