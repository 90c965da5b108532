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
// and read back. Reading parses and checks the whole text (and resolves its method names) before
// it applies anything, so that a malformed form changes nothing; the values are then applied
// through the setters in the class's streaming order, whatever order the text lists them in,
// because a setter may depend on what an earlier property set (a URL part composes the URL).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/vcl/forms.h>

namespace vcl {

namespace {

char UpperAscii(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }

bool SameTextAscii(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (UpperAscii(A[I]) != UpperAscii(B[I])) return false;
    return true;
}

bool IsIdentStart(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_'; }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsIdentChar(char C) { return IsIdentStart(C) || IsDigit(C); }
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
            unsigned Value;
            if (IsDigit(D)) Value = static_cast<unsigned>(D - '0');
            else if (Hex && UpperAscii(D) >= 'A' && UpperAscii(D) <= 'F') Value = static_cast<unsigned>(UpperAscii(D) - 'A' + 10);
            else break;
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
                    unsigned Value;
                    if (IsDigit(D)) Value = static_cast<unsigned>(D - '0');
                    else if (Hex && UpperAscii(D) >= 'A' && UpperAscii(D) <= 'F') Value = static_cast<unsigned>(UpperAscii(D) - 'A' + 10);
                    else break;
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

struct TParsedValue {
    const TPropInfo* Prop = nullptr;
    int Line = 0;
    std::string WrittenName;        // as the text spells it, for messages
    int64_t Ordinal = 0;
    std::string String;             // String; Event: the method name
    std::vector<std::string> Lines; // StringList
    TNotifyEvent Event;
};

struct TParsedForm {
    std::optional<std::string> Name;
    std::vector<TParsedValue> Values;   // in text order
};

class TFormParser {
public:
    TFormParser(const std::string& AText, const TClassInfo& AInfo) : FLexer(AText), FInfo(AInfo) {}

    TParsedForm Parse() {
        TParsedForm Form;
        ParseHeader(Form);
        for (;;) {
            TToken T = FLexer.Next();
            if (T.Kind == TTokenKind::EndOfText) Fail(T.Line, "'end' expected");
            if (T.Kind == TTokenKind::Error) Fail(T.Line, T.Text);
            if (T.Kind == TTokenKind::Ident && SameTextAscii(T.Text, "end")) break;
            if (T.Kind == TTokenKind::Ident &&
                (SameTextAscii(T.Text, "object") || SameTextAscii(T.Text, "inherited") || SameTextAscii(T.Text, "inline")))
                Fail(T.Line, "nested objects are not supported");
            if (T.Kind != TTokenKind::Ident) Fail(T.Line, "property name expected");
            ParseProperty(T, Form);
        }
        const TToken After = FLexer.Next();
        if (After.Kind == TTokenKind::Error) Fail(After.Line, After.Text);
        if (After.Kind != TTokenKind::EndOfText) Fail(After.Line, "text after 'end'");
        return Form;
    }

    [[noreturn]] static void Fail(int ALine, const std::string& AMessage) {
        throw Exception("Line " + std::to_string(ALine) + ": " + AMessage);
    }
    [[noreturn]] static void FailProp(int ALine, const std::string& AProp, const std::string& AMessage) {
        Fail(ALine, "property '" + AProp + "': " + AMessage);
    }

private:
    void ParseHeader(TParsedForm& AForm) {
        const TToken Object = FLexer.Next();
        if (Object.Kind == TTokenKind::Error) Fail(Object.Line, Object.Text);
        if (Object.Kind != TTokenKind::Ident || !SameTextAscii(Object.Text, "object")) Fail(Object.Line, "'object' expected");
        // "object Name: TClass", or "object TClass" for a component without a name; all on one line,
        // so that a missing class name is not taken from the first property's name.
        TToken ClassName = ExpectPlainIdent(Object.Line, "object name or class name expected");
        if (FLexer.NextIsSymbol(':')) {
            FLexer.Next();
            AForm.Name = ClassName.Text;
            ClassName = ExpectPlainIdent(Object.Line, "class name expected");
        }
        if (!SameTextAscii(ClassName.Text, FInfo.ClassName))
            Fail(ClassName.Line, "class '" + ClassName.Text + "' does not match the component's class '" + FInfo.ClassName + "'");
    }

    TToken ExpectPlainIdent(int AHeaderLine, const char* AWhat) {
        TToken T = FLexer.Next();
        if (T.Kind == TTokenKind::Error) Fail(T.Line, T.Text);
        if (T.Kind != TTokenKind::Ident || T.Line != AHeaderLine || T.Text.find('.') != std::string::npos)
            Fail(AHeaderLine, AWhat);
        return T;
    }

    void ParseProperty(const TToken& ANameToken, TParsedForm& AForm) {
        const std::string& Written = ANameToken.Text;
        const size_t Dot = Written.find('.');
        const std::string Base = Written.substr(0, Dot);
        const TPropInfo* Prop = FInfo.FindProperty(Base);
        if (Prop == nullptr) Fail(ANameToken.Line, "unknown property '" + Written + "'");
        if (Dot != std::string::npos) {
            if (!SameTextAscii(Written.substr(Dot + 1), "Strings")) Fail(ANameToken.Line, "unknown property '" + Written + "'");
            if (Prop->Kind != TPropKind::StringList) FailProp(ANameToken.Line, Base, "not a string list");
        }
        const TToken Equals = FLexer.Next();
        if (Equals.Kind == TTokenKind::Error) FailProp(Equals.Line, Base, Equals.Text);
        if (Equals.Kind != TTokenKind::Symbol || Equals.Symbol != '=') FailProp(Equals.Line, Base, "'=' expected");

        const bool IsName = SameTextAscii(Prop->Name, "Name");
        bool Duplicate = IsName && AForm.Name.has_value();
        for (const TParsedValue& V : AForm.Values) Duplicate = Duplicate || V.Prop == Prop;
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
        AForm.Values.push_back(std::move(Value));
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
    const TClassInfo& FInfo;
};

// Clears csLoading however the applying ends.
class TLoadingScope {
public:
    explicit TLoadingScope(TComponent* AInstance) : FInstance(AInstance) { FInstance->SetLoading(true); }
    ~TLoadingScope() { FInstance->SetLoading(false); }
    TLoadingScope(const TLoadingScope&) = delete;
    TLoadingScope& operator=(const TLoadingScope&) = delete;

private:
    TComponent* FInstance;
};

void ResolveEvents(TParsedForm& AForm, const TMethodResolver& AResolve) {
    for (TParsedValue& V : AForm.Values) {
        if (V.Prop->Kind != TPropKind::Event) continue;
        if (!AResolve) TFormParser::FailProp(V.Line, V.WrittenName, "no method resolver for '" + V.String + "'");
        TNotifyEvent Handler = AResolve(V.String);
        if (!Handler) TFormParser::FailProp(V.Line, V.WrittenName, "method '" + V.String + "' not found");
        // Keep the method name with the handler, so that the form is stored with it again.
        V.Event = Handler.Name().empty() ? TNotifyEvent(V.String, std::move(Handler)) : std::move(Handler);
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

}  // namespace

std::string WriteComponentText(TComponent* AInstance) {
    if (AInstance == nullptr) throw Exception("WriteComponentText: no component");
    const TClassInfo& Info = ClassInfoOf(AInstance);
    const std::string Indent = "  ";
    std::string Out = "object ";
    if (!AInstance->Name().empty()) Out += AInstance->Name() + ": ";
    Out += Info.ClassName + "\n";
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
                Out += Indent + Prop->Name + " = ";
                if (Prop->Kind == TPropKind::Integer) Out += std::to_string(Value);
                else if (Prop->Kind == TPropKind::Boolean) Out += Value != 0 ? "True" : "False";
                else Out += SetText(*Prop, static_cast<uint64_t>(Value));
                Out += "\n";
                break;
            }
            case TPropKind::String: {
                const auto& Get = Prop->GetStoredString ? Prop->GetStoredString : Prop->GetString;
                if (!Get) break;
                const std::string Value = Get(AInstance);
                if (Value.empty()) break;
                Out += Indent + Prop->Name + " = ";
                AppendString(Out, Value, Indent + "  ");
                Out += "\n";
                break;
            }
            case TPropKind::StringList: {
                const TStringList* List = Prop->GetList ? Prop->GetList(AInstance) : nullptr;
                if (List == nullptr || List->Count() == 0) break;
                Out += Indent + Prop->Name + ".Strings = (";
                for (int32_t I = 0; I < List->Count(); ++I) {
                    Out += "\n" + Indent + "  ";
                    AppendString(Out, List->Strings(I), Indent + "    ");
                }
                Out += ")\n";
                break;
            }
            case TPropKind::Event: {
                if (!Prop->GetEvent) break;
                const TNotifyEvent Handler = Prop->GetEvent(AInstance);
                // A handler without a method name (a lambda set in code) has nothing to be stored as.
                if (!Handler || Handler.Name().empty()) break;
                Out += Indent + Prop->Name + " = " + Handler.Name() + "\n";
                break;
            }
        }
    }
    Out += "end\n";
    return Out;
}

void ReadComponentText(const std::string& AText, TComponent* AInstance, TMethodResolver AResolve) {
    if (AInstance == nullptr) throw Exception("ReadComponentText: no component");
    const TClassInfo& Info = ClassInfoOf(AInstance);
    TFormParser Parser(AText, Info);
    TParsedForm Form = Parser.Parse();
    ResolveEvents(Form, AResolve);

    TLoadingScope Loading(AInstance);
    // Name comes first in streaming order, for every component.
    if (Form.Name) AInstance->SetName(*Form.Name);
    for (const TPropInfo* Prop : Info.AllProperties()) {
        for (const TParsedValue& Value : Form.Values)
            if (Value.Prop == Prop) Apply(Value, AInstance);
    }
}

}  // namespace vcl
