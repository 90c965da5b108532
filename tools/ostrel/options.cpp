// Parsing of the tool's command line. Values that end up in the request line or a header are
// checked here: a line break inside one would let the command line smuggle whole header lines
// (or a second request) past the component.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <string_view>

namespace ostrel_tool {

namespace {

// Either character alone counts, so a bare CR or a bare LF is caught as well as the CR LF pair.
bool HasLineBreak(const std::string& AValue) { return AValue.find_first_of("\r\n") != std::string::npos; }

// RFC 9110 5.6.2: a field name is a token.
bool IsToken(std::string_view AValue) {
    // The loop accepts a string with no characters, so the empty name has to be turned away first.
    if (AValue.empty()) return false;
    for (const unsigned char C : AValue) {
        // The ranges are spelled out, so the answer does not depend on the locale, and bytes of
        // 0x80 and above fail. A space or a colon fails too: "X-Id" is a token, "X Id" is not.
        const bool Ok = (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(C)) != std::string_view::npos;
        if (!Ok) return false;
    }
    return true;
}

// Takes the whole content into memory without changing a byte. An empty optional means the file
// could not be opened, which callers must keep apart from a file that opened and was empty. How
// that failure is handled is left to them: some warn, others raise EUsage.
std::optional<std::string> ReadFile(const std::string& APath) {
    // Standard input is read to its end here, so when it is a pipe or a redirected file, a second
    // option that names "-" gets an empty string.
    if (APath == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream In(APath, std::ios::binary);
    if (!In) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// What -d @file and --data-binary @file send; a file that cannot be read is an empty body and a
// warning, as curl has it.
std::string ReadDataFile(const std::string& APath, bool AStripLines) {
    std::optional<std::string> Text = ReadFile(APath);
    // Returning an empty string rather than throwing lets parsing go on. The caller still sets
    // HasData, so the request keeps counting as one with data.
    if (!Text) {
        std::fprintf(stderr, "Warning: Couldn't read data from file \"%s\", this makes an empty POST.\n", APath.c_str());
        return {};
    }
    // Every CR and LF goes, not just the last one: a file holding "a=1", a line feed, "&b=2" and a
    // line feed is sent as "a=1&b=2". With AStripLines false, as --data-binary passes it, the
    // bytes stay as read.
    if (AStripLines) std::erase_if(*Text, [](char C) { return C == '\r' || C == '\n'; });
    return *Text;
}

// "Name: value", "Name:" (removes the header) and "Name;" (sends it empty), as curl takes them.
void CheckHeader(const std::string& ALine) {
    // The first ':' or ';' ends the name, so a later semicolon belongs to the value: "X-A: b;c"
    // has the name "X-A" and passes. When the semicolon comes first it must also be the last
    // character: "X-A;" passes, "X-A;b" is refused.
    const size_t End = ALine.find_first_of(":;");
    // The order of the tests matters: End is known to be a valid position before it is used as an
    // index in the last one.
    if (HasLineBreak(ALine) || End == std::string::npos || !IsToken(std::string_view(ALine).substr(0, End)) ||
        (ALine[End] == ';' && End + 1 != ALine.size()))
        throw EUsage("option -H: needs one 'Name: value' line, got '" + ALine + "'");
}

// Reads a whole decimal number from AMin up to the largest int32_t, both included. AMin differs by
// option: --max-redirs passes -1, --retry passes 0. The parse is done in long long, so the range
// can be checked before the value is narrowed.
int32_t ParseCount(const std::string& AOption, const std::string& AValue, long long AMin) {
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would otherwise reject a good number.
    errno = 0;
    char* End = nullptr;
    const long long Value = std::strtoll(AValue.c_str(), &End, 10);
    // End must have reached the terminator: "12x" stops at the 'x' and is refused. An empty value
    // also ends at the terminator, with the result 0, and so needs a test of its own.
    if (AValue.empty() || *End != '\0' || errno == ERANGE || Value < AMin || Value > std::numeric_limits<int32_t>::max())
        throw EUsage("option " + AOption + ": expected a proper numerical parameter, got '" + AValue + "'");
    return static_cast<int32_t>(Value);
}

// Fractions are accepted, so "0.5" gives half a second. Unlike ParseCount, it sets no upper limit.
double ParseSeconds(const std::string& AOption, const std::string& AValue) {
    char* End = nullptr;
    const double Seconds = std::strtod(AValue.c_str(), &End);
    // NaN needs its own test because strtod accepts the word "nan", and comparing NaN with 0 is
    // false.
    if (AValue.empty() || *End != '\0' || std::isnan(Seconds) || Seconds < 0)
        throw EUsage("option " + AOption + ": expected a proper numerical parameter, got '" + AValue + "'");
    return Seconds;
}

// --data-urlencode: curl_easy_escape, with a space as '+'.
std::string FormEncode(const std::string& AText) {
    std::string Result;
    // Each byte is encoded separately, so the space can be singled out. A '+' in the text becomes
    // "%2B" and cannot be mistaken for an encoded space: "a b+c" gives "a+b%2Bc".
    for (const char C : AText) Result += C == ' ' ? std::string("+") : UrlEncode(std::string(1, C));
    return Result;
}

// Whichever of '=' and '@' comes first decides the form, and without either the whole value is
// content. The name is copied as given; only the content is encoded.
std::string DataUrlEncode(const std::string& AValue) {
    // content, =content, name=content, @file, name@file
    const size_t Eq = AValue.find('='), At = AValue.find('@');
    // "note=a@b" has its '=' first, so it is a name and content and gives "note=a%40b". "note@a=b"
    // has its '@' first, so it reads the file "a=b".
    if (Eq != std::string::npos && (At == std::string::npos || Eq < At)) {
        const std::string Name = AValue.substr(0, Eq);
        const std::string Encoded = FormEncode(AValue.substr(Eq + 1));
        // "=content" leaves the name empty, and the '=' is then dropped. The leading '=' therefore
        // lets content with an '=' or '@' of its own be given without being taken for another
        // form.
        return Name.empty() ? Encoded : Name + "=" + Encoded;
    }
    if (At != std::string::npos) {
        const std::string Name = AValue.substr(0, At);
        const std::optional<std::string> Text = ReadFile(AValue.substr(At + 1));
        // Here an unreadable file ends the parse, while -d goes on with a warning and an empty
        // body.
        if (!Text) throw EUsage("option --data-urlencode: cannot read " + AValue.substr(At + 1));
        return Name.empty() ? FormEncode(*Text) : Name + "=" + FormEncode(*Text);
    }
    return FormEncode(AValue);
}

// Splits at the first '=', so the value may contain more of them. The first character of the value
// then picks the kind of part: '@' sets FromFile, '<' sets ContentFromFile, and otherwise both
// keep their initial value and the text itself is the content.
TFormPart ParseFormPart(const std::string& AValue) {
    TFormPart Part;
    const size_t Eq = AValue.find('=');
    if (Eq == std::string::npos || Eq == 0 || HasLineBreak(AValue.substr(0, Eq)))
        throw EUsage("option -F: is badly used here");
    Part.Name = AValue.substr(0, Eq);
    std::string Rest = AValue.substr(Eq + 1);
    if (!Rest.empty() && (Rest[0] == '@' || Rest[0] == '<')) {
        Part.FromFile = Rest[0] == '@';
        Part.ContentFromFile = Rest[0] == '<';
        Rest.erase(0, 1);
        // ;type= and ;filename= follow the file's name
        std::vector<std::string> Pieces;
        // Cuts at each ';': "pic.png;type=image/png" becomes "pic.png" and "type=image/png". A
        // file name that contains a semicolon is cut there too.
        size_t Pos = 0;
        for (size_t Semi; (Semi = Rest.find(';', Pos)) != std::string::npos; Pos = Semi + 1)
            Pieces.push_back(Rest.substr(Pos, Semi - Pos));
        // The text after the last semicolon is pushed outside the loop. This also puts at least
        // one piece in the list when there is no semicolon, so Pieces[0] exists.
        Pieces.push_back(Rest.substr(Pos));
        Part.Value = Pieces[0];
        for (size_t I = 1; I < Pieces.size(); ++I) {
            // The numbers 5 and 9 are the lengths of "type=" and "filename=". When an attribute is
            // repeated, the last one stays.
            if (Pieces[I].rfind("type=", 0) == 0) Part.Type = Pieces[I].substr(5);
            else if (Pieces[I].rfind("filename=", 0) == 0) Part.FileName = Pieces[I].substr(9);
            else throw EUsage("option -F: unknown part attribute '" + Pieces[I] + "'");
            if (HasLineBreak(Pieces[I]) || Pieces[I].find('"') != std::string::npos)
                throw EUsage("option -F: an attribute takes one line without quotes");
        }
        if (!ReadFile(Part.Value)) throw EUsage("option -F: cannot read " + Part.Value);
    } else {
        // Literal text is not searched for attributes: in "a=b;type=x" the value is all of
        // "b;type=x".
        Part.Value = Rest;
    }
    if (Part.Name.find('"') != std::string::npos) throw EUsage("option -F: a name takes no quotes");
    return Part;
}

// A URL as curl takes it: without a scheme it is http.
std::string WithScheme(const std::string& AUrl) {
    const size_t Colon = AUrl.find("://");
    if (Colon != std::string::npos) {
        bool Scheme = Colon > 0;
        for (size_t I = 0; I < Colon; ++I)
            if (!std::isalnum(static_cast<unsigned char>(AUrl[I])) && AUrl[I] != '+' && AUrl[I] != '-' && AUrl[I] != '.')
                Scheme = false;
        if (Scheme) return AUrl;
    }
    return "http://" + AUrl;
}

// Tells ParseOptions whether an option consumes a value. It also decides which options can be
// written as --no-NAME: only those with None.
enum class TArg { None, Value };

// One row of the option table. Long is written without its dashes, and Short is 0 when there is no
// one-letter form. Apply stores the value in the options or raises EUsage; for an option with
// TArg::None its string is empty and is ignored.
struct TOptionDef {
    const char* Long;
    char Short;
    TArg Arg;
    std::function<void(TOptions&, const std::string&)> Apply;
};

// Options curl has that this build does not do yet: refused by name rather than taken silently.
constexpr const char* NotYet[][2] = {
    {"ntlm", ""}, {"location-trusted", ""}, {"http2", ""},
};

// The table is built on the first call and kept until the program ends, so ParseOptions can hold
// pointers to its rows. Rows are applied in command line order: an option that assigns a field
// overrides its earlier use, while -d, -F, -H and -b add to a list.
const std::vector<TOptionDef>& Definitions() {
    static const std::vector<TOptionDef> Defs = {
        {"request", 'X', TArg::Value, [](TOptions& O, const std::string& V) {
             if (V.empty() || !IsToken(V)) throw EUsage("option -X: needs a method name, got '" + V + "'");
             O.Method = V;
         }},
        {"data", 'd', TArg::Value, [](TOptions& O, const std::string& V) {
             // Each use adds one piece to Data. HasData is kept separately, so -d with an empty
             // value still counts as data given.
             O.Data.push_back(!V.empty() && V[0] == '@' ? ReadDataFile(V.substr(1), true) : V);
             O.HasData = true;
         }},
        {"data-ascii", 0, TArg::Value, [](TOptions& O, const std::string& V) {
             O.Data.push_back(!V.empty() && V[0] == '@' ? ReadDataFile(V.substr(1), true) : V);
             O.HasData = true;
         }},
        {"data-binary", 0, TArg::Value, [](TOptions& O, const std::string& V) {
             O.Data.push_back(!V.empty() && V[0] == '@' ? ReadDataFile(V.substr(1), false) : V);
             O.HasData = true;
         }},
        {"data-raw", 0, TArg::Value, [](TOptions& O, const std::string& V) {
             // A leading '@' has no meaning here, so data that starts with one can be sent without
             // naming a file.
             O.Data.push_back(V);
             O.HasData = true;
         }},
        {"data-urlencode", 0, TArg::Value, [](TOptions& O, const std::string& V) {
             O.Data.push_back(DataUrlEncode(V));
             O.HasData = true;
         }},
        {"head", 'I', TArg::None, [](TOptions& O, const std::string&) { O.Head = true; }},
        {"upload-file", 'T', TArg::Value, [](TOptions& O, const std::string& V) {
             if (V.empty()) throw EUsage("option -T: needs a file name");
             O.UploadFile = V;
         }},
        {"get", 'G', TArg::None, [](TOptions& O, const std::string&) { O.Get = true; }},
        {"form", 'F', TArg::Value, [](TOptions& O, const std::string& V) { O.Form.push_back(ParseFormPart(V)); }},
        {"header", 'H', TArg::Value, [](TOptions& O, const std::string& V) {
             CheckHeader(V);
             O.Headers.push_back(V);
         }},
        {"user-agent", 'A', TArg::Value, [](TOptions& O, const std::string& V) {
             if (HasLineBreak(V)) throw EUsage("option -A: takes one line");
             O.UserAgent = V;
         }},
        {"referer", 'e', TArg::Value, [](TOptions& O, const std::string& V) {
             if (HasLineBreak(V)) throw EUsage("option -e: takes one line");
             O.Referer = V;
         }},
        {"user", 'u', TArg::Value, [](TOptions& O, const std::string& V) {
             if (HasLineBreak(V)) throw EUsage("option -u: takes one line");
             O.Server = ParseCredentials(V);
         }},
        {"proxy", 'x', TArg::Value, [](TOptions& O, const std::string& V) {
             if (HasLineBreak(V)) throw EUsage("option -x: takes one proxy");
             O.Proxy = V;
         }},
        {"basic", 0, TArg::None, [](TOptions& O, const std::string&) { O.ServerAuth |= AuthBasic; }},
        {"digest", 0, TArg::None, [](TOptions& O, const std::string&) { O.ServerAuth |= AuthDigest; }},
        {"anyauth", 0, TArg::None, [](TOptions& O, const std::string&) { O.ServerAuth = AuthAny; }},
        {"proxy-user", 'U', TArg::Value, [](TOptions& O, const std::string& V) {
             if (HasLineBreak(V)) throw EUsage("option -U: takes one line");
             O.ProxyAuth = ParseCredentials(V);
         }},
        {"noproxy", 0, TArg::Value, [](TOptions& O, const std::string& V) { O.NoProxy = V; }},
        {"compressed", 0, TArg::None, [](TOptions& O, const std::string&) { O.Compressed = true; }},
        {"insecure", 'k', TArg::None, [](TOptions& O, const std::string&) { O.Insecure = true; }},
        {"cacert", 0, TArg::Value, [](TOptions& O, const std::string& V) { O.CaCert = V; }},
        {"cookie", 'b', TArg::Value, [](TOptions& O, const std::string& V) {
             // As curl tells them apart: with a '=' it is the cookies to send, else a file to read.
             if (V.find('=') != std::string::npos) {
                 // Only cookie text is checked for line breaks. Without a '=' the value is the
                 // name of a file and is stored without the check.
                 if (HasLineBreak(V)) throw EUsage("option -b: takes one line");
                 O.CookieText.push_back(V);
             } else {
                 O.CookieFiles.push_back(V);
             }
         }},
        {"cookie-jar", 'c', TArg::Value, [](TOptions& O, const std::string& V) { O.CookieJar = V; }},
        {"location", 'L', TArg::None, [](TOptions& O, const std::string&) { O.Location = true; }},
        {"max-redirs", 0, TArg::Value, [](TOptions& O, const std::string& V) { O.MaxRedirs = ParseCount("--max-redirs", V, -1); }},
        {"connect-timeout", 0, TArg::Value,
         [](TOptions& O, const std::string& V) { O.ConnectTimeout = ParseSeconds("--connect-timeout", V); }},
        {"max-time", 'm', TArg::Value, [](TOptions& O, const std::string& V) { O.MaxTime = ParseSeconds("-m", V); }},
        {"retry", 0, TArg::Value, [](TOptions& O, const std::string& V) { O.Retry = ParseCount("--retry", V, 0); }},
        {"retry-delay", 0, TArg::Value, [](TOptions& O, const std::string& V) {
             const double Delay = ParseSeconds("--retry-delay", V);
             // An explicit 0 clears the field instead of storing 0, which also undoes an earlier
             // --retry-delay on the same command line.
             if (Delay > 0) O.RetryDelay = Delay;   // 0 is curl's "the default"
             else O.RetryDelay.reset();
         }},
        {"retry-max-time", 0, TArg::Value,
         [](TOptions& O, const std::string& V) { O.RetryMaxTime = ParseSeconds("--retry-max-time", V); }},
        {"continue-at", 'C', TArg::Value, [](TOptions& O, const std::string& V) {
             // The number is checked but the text is stored, because "-" has to stay
             // distinguishable from any offset.
             if (V != "-") (void)ParseCount("-C", V, 0);
             O.ContinueAt = V;
         }},
        {"output", 'o', TArg::Value, [](TOptions& O, const std::string& V) {
             // The value goes to the first target with no output yet, so outputs and URLs pair up
             // in order, whichever is written first: "-o a -o b U1 U2" and "U1 U2 -o a -o b" both
             // give a to U1 and b to U2.
             for (TTransferTarget& T : O.Transfers)
                 if (!T.Output && !T.RemoteName) {
                     T.Output = V;
                     return;
                 }
             // No target is waiting for an output, so one with an empty URL is added. AddUrl fills
             // it when a URL follows, and ParseOptions removes it when none does.
             O.Transfers.push_back({"", V, false});
         }},
        {"remote-name", 'O', TArg::None, [](TOptions& O, const std::string&) {
             // Pairs by the same rule as -o, and the two share one sequence: in "-O -o b U1 U2" U1
             // is saved under its remote name and U2 goes to b. One -O covers one URL, not all of
             // them.
             for (TTransferTarget& T : O.Transfers)
                 if (!T.Output && !T.RemoteName) {
                     T.RemoteName = true;
                     return;
                 }
             O.Transfers.push_back({"", std::nullopt, true});
         }},
        {"output-dir", 0, TArg::Value, [](TOptions& O, const std::string& V) { O.OutputDir = V; }},
        {"create-dirs", 0, TArg::None, [](TOptions& O, const std::string&) { O.CreateDirs = true; }},
        {"include", 'i', TArg::None, [](TOptions& O, const std::string&) { O.Include = true; }},
        {"dump-header", 'D', TArg::Value, [](TOptions& O, const std::string& V) { O.DumpHeader = V; }},
        {"silent", 's', TArg::None, [](TOptions& O, const std::string&) { O.Silent = true; }},
        {"show-error", 'S', TArg::None, [](TOptions& O, const std::string&) { O.ShowError = true; }},
        {"fail", 'f', TArg::None, [](TOptions& O, const std::string&) { O.Fail = true; }},
        {"fail-with-body", 0, TArg::None, [](TOptions& O, const std::string&) { O.FailWithBody = true; }},
        {"verbose", 'v', TArg::None, [](TOptions& O, const std::string&) { O.Verbose = true; }},
        {"write-out", 'w', TArg::Value, [](TOptions& O, const std::string& V) {
             // A format file that cannot be read is an error here, not a warning as with -d.
             if (!V.empty() && V[0] == '@') {
                 const std::optional<std::string> Text = ReadFile(V.substr(1));
                 if (!Text) throw EUsage("option -w: cannot read " + V.substr(1));
                 O.WriteOut = *Text;
             } else {
                 O.WriteOut = V;
             }
         }},
        {"progress-bar", '#', TArg::None, [](TOptions& O, const std::string&) { O.ProgressBar = true; }},
        {"no-progress-meter", 0, TArg::None, [](TOptions& O, const std::string&) { O.NoProgressMeter = true; }},
        {"parallel", 'Z', TArg::None, [](TOptions& O, const std::string&) { O.Parallel = true; }},
        {"parallel-max", 0, TArg::Value, [](TOptions& O, const std::string& V) {
             // curl takes 1 to 300; a value outside is its default
             const int32_t Max = ParseCount("--parallel-max", V, 0);
             // Both 0 and 301 become 50, while 300 is kept. A negative number does not get this
             // far, since ParseCount refuses it.
             O.ParallelMax = Max < 1 || Max > 300 ? 50 : Max;
         }},
        {"settings", 0, TArg::Value, [](TOptions& O, const std::string& V) { O.SettingsFile = V; }},
        {"save-settings", 0, TArg::Value, [](TOptions& O, const std::string& V) { O.SaveSettingsFile = V; }},
        {"help", 'h', TArg::None, [](TOptions& O, const std::string&) { O.Help = true; }},
        {"version", 'V', TArg::None, [](TOptions& O, const std::string&) { O.Version = true; }},
    };
    return Defs;
}

// Does not return, so callers that found no definition may use their pointer after the call
// without another check. AShown carries its dashes, so the message shows the option as it was
// typed.
[[noreturn]] void Unknown(const std::string& AShown) {
    // The second column of NotYet is a short letter, empty where the option has none. The test of
    // its first character keeps such a row from being compared as a lone "-".
    for (const auto& N : NotYet)
        if (AShown == std::string("--") + N[0] || (N[1][0] && AShown == std::string("-") + N[1]))
            throw EUsage("option " + AShown + ": is not supported by this build");
    throw EUsage("option " + AShown + ": is unknown");
}

// A target that -o or -O left waiting gets the URL first; only when there is none is a new one
// added. An empty Url marks a waiting target, and WithScheme does not return an empty string, so a
// filled one is not filled again.
void AddUrl(TOptions& AOptions, const std::string& AUrl) {
    if (HasLineBreak(AUrl)) throw EUsage("the URL takes one line");
    for (TTransferTarget& T : AOptions.Transfers)
        if (T.Url.empty()) {
            T.Url = WithScheme(AUrl);
            return;
        }
    AOptions.Transfers.push_back({WithScheme(AUrl), std::nullopt, false});
}

}  // namespace

std::string UrlEncode(const std::string& AText) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string Result;
    // The unsigned type matters: isalnum must not get a negative value, and C >> 4 and C & 15 have
    // to stay within the 16 digits. The byte 0x2F, a '/', gives the digits 2 and F, so "a/b"
    // becomes "a%2Fb".
    for (const unsigned char C : AText) {
        if (std::isalnum(C) || C == '-' || C == '.' || C == '_' || C == '~') {
            Result += static_cast<char>(C);
        } else {
            Result += '%';
            Result += Hex[C >> 4];
            Result += Hex[C & 15];
        }
    }
    return Result;
}

// Only the first colon separates, so a password may contain colons: "user:a:b" gives the password
// "a:b", but a user name cannot have one. HasPassword tells "user:", an empty password, from
// "user", where none was given.
TCredentials ParseCredentials(const std::string& AValue) {
    TCredentials Result;
    const size_t Colon = AValue.find(':');
    // Without a colon the position is npos, and substr then takes the whole value as the user.
    Result.User = AValue.substr(0, Colon);
    if (Colon != std::string::npos) {
        Result.Password = AValue.substr(Colon + 1);
        Result.HasPassword = true;
    }
    return Result;
}

std::string RemoteFileName(const std::string& AUrl) {
    std::string Path = AUrl;
    const size_t Scheme = Path.find("://");
    if (Scheme != std::string::npos) {
        // The search starts after the three characters of "://", so the slashes of the scheme are
        // not taken for the start of the path.
        const size_t Slash = Path.find('/', Scheme + 3);
        Path = Slash == std::string::npos ? std::string() : Path.substr(Slash);
    }
    // The query and fragment go before the last slash is looked for; otherwise "/get?f=a/b" would
    // give "b" instead of "get".
    Path = Path.substr(0, Path.find_first_of("?#"));
    std::string Name = Path.substr(Path.find_last_of('/') == std::string::npos ? 0 : Path.find_last_of('/') + 1);
    // These two name directories, not files, so they are treated like a URL without a name.
    if (Name == "." || Name == "..") return {};
    return Name;
}

// Works in two stages: the loop applies each word as it comes, then the checks after it look at
// combinations. Combinations can only be judged at the end, because -G may follow the -d it
// changes. Raises EUsage on the first problem found.
TOptions ParseOptions(const std::vector<std::string>& AArgs) {
    TOptions Result;
    const std::vector<TOptionDef>& Defs = Definitions();
    bool OptionsEnded = false;
    for (size_t I = 0; I < AArgs.size(); ++I) {
        const std::string& Arg = AArgs[I];
        // URLs may stand anywhere among the options. A lone "-" is also taken as one, and after
        // "--" so is a word that starts with a dash.
        if (OptionsEnded || Arg.size() < 2 || Arg[0] != '-') {
            AddUrl(Result, Arg);
            continue;
        }
        if (Arg == "--") {
            OptionsEnded = true;
            continue;
        }
        if (Arg[1] == '-') {
            std::string Name = Arg.substr(2);
            const TOptionDef* Def = nullptr;
            bool Negated = false;
            // The whole name has to match; a shortened form such as --verb is not completed.
            for (const TOptionDef& D : Defs)
                if (Name == D.Long) Def = &D;
            // --no-NAME switches a boolean off, as in curl
            if (!Def && Name.rfind("no-", 0) == 0) {
                // Reached only when the full name is not in the table, so --no-progress-meter is
                // found as an option in its own right and not read as the negation of
                // "progress-meter". Options that take a value cannot be negated.
                for (const TOptionDef& D : Defs)
                    if (Name.substr(3) == D.Long && D.Arg == TArg::None) Def = &D, Negated = true;
            }
            if (!Def) Unknown(Arg);
            if (Def->Arg == TArg::Value) {
                // The next word is taken whatever it looks like, even with a leading dash, so
                // "--output -v" writes to a file called "-v".
                if (I + 1 >= AArgs.size()) throw EUsage("option " + Arg + ": requires parameter");
                Def->Apply(Result, AArgs[++I]);
            } else if (Negated) {
                // A boolean's "off" is its default.
                if (Def->Long == std::string("silent")) Result.Silent = false;
                else if (Def->Long == std::string("show-error")) Result.ShowError = false;
                else if (Def->Long == std::string("fail")) Result.Fail = false;
                else if (Def->Long == std::string("fail-with-body")) Result.FailWithBody = false;
                else if (Def->Long == std::string("verbose")) Result.Verbose = false;
                else if (Def->Long == std::string("location")) Result.Location = false;
                else if (Def->Long == std::string("include")) Result.Include = false;
                else if (Def->Long == std::string("get")) Result.Get = false;
                else if (Def->Long == std::string("create-dirs")) Result.CreateDirs = false;
                else if (Def->Long == std::string("parallel")) Result.Parallel = false;
                else if (Def->Long == std::string("progress-bar")) Result.ProgressBar = false;
                else if (Def->Long == std::string("head")) Result.Head = false;
                else if (Def->Long == std::string("compressed")) Result.Compressed = false;
                else if (Def->Long == std::string("insecure")) Result.Insecure = false;
                else Unknown(Arg);
            } else {
                Def->Apply(Result, "");
            }
            continue;
        }
        // Short options, combined: each letter until one that takes a value, which takes the
        // rest of the word or the next word.
        for (size_t J = 1; J < Arg.size(); ++J) {
            const TOptionDef* Def = nullptr;
            for (const TOptionDef& D : Defs)
                if (D.Short == Arg[J]) Def = &D;
            if (!Def) Unknown(std::string("-") + Arg[J]);
            if (Def->Arg == TArg::None) {
                Def->Apply(Result, "");
                continue;
            }
            if (J + 1 < Arg.size()) {
                Def->Apply(Result, Arg.substr(J + 1));
            } else {
                if (I + 1 >= AArgs.size()) throw EUsage(std::string("option -") + Arg[J] + ": requires parameter");
                Def->Apply(Result, AArgs[++I]);
            }
            // The value used up the rest of this word or the word after it, so no letters are left
            // to read here.
            break;
        }
    }
    // Help and version need no URL, so they leave before the checks on combinations. A bad option
    // anywhere on the line has already raised EUsage by then.
    if (Result.Help || Result.Version) return Result;
    // Outputs beyond the last URL have nothing to pair with.
    std::erase_if(Result.Transfers, [](const TTransferTarget& T) { return T.Url.empty(); });
    // With --settings or --save-settings the run has something to do without a URL, so an empty
    // list is accepted. Leftover outputs were removed just before; otherwise "-o a" alone would
    // pass for a transfer.
    if (Result.Transfers.empty() && Result.SettingsFile.empty() && Result.SaveSettingsFile.empty())
        throw EUsage("no URL specified");
    if (Result.Get && !Result.Form.empty()) throw EUsage("option -G: cannot be used with -F");
    if (Result.HasData && !Result.Form.empty()) throw EUsage("option -F: cannot be used with -d");
    // curl's "You can only select one HTTP request method!"
    const int Bodies = (Result.HasData && !Result.Get) + !Result.Form.empty() + Result.UploadFile.has_value();
    // Data under -G moves into the URL and is not counted as a body, so "-G -d a -T f" counts 1
    // and passes, while "-d a -T f" counts 2 and is refused. With -I no body is accepted, and the
    // last clause also refuses "-I -G -d a", where the count is 0.
    if (Bodies > 1 || (Result.Head && (Bodies > 0 || (Result.HasData && Result.Get))))
        throw EUsage(std::string("option ") + (Result.Head ? "-I" : "-T") + ": only one of -I, -T, -d and -F may be used");
    return Result;
}

// The text is one string literal, so the pointer stays valid and must not be freed. It is written
// by hand and not built from Definitions(), so a new option has to be added in both places, and a
// boolean one that can be negated also in the --no-NAME chain of ParseOptions.
const char* HelpText() {
    return "Usage: ostrel [options...] <url>...\n"
           "       ostrel demo [--serve]\n"
           "Request:\n"
           " -X, --request <method>      Method to use (GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS)\n"
           " -I, --head                  Show the headers only (a HEAD request)\n"
           " -T, --upload-file <file>    PUT this file ('-': standard input); a URL ending in / gets its name\n"
           " -d, --data <data>           HTTP POST data; @file and @- are read, CR and LF dropped\n"
           "     --data-ascii <data>     The same as -d\n"
           "     --data-binary <data>    HTTP POST data; @file and @- are read exactly\n"
           "     --data-raw <data>       HTTP POST data, '@' taken as it is\n"
           "     --data-urlencode <data> HTTP POST data, URL-encoded: content, =content, name=content, @file, name@file\n"
           " -G, --get                   Put the post data in the URL and use GET\n"
           " -F, --form <name=content>   Multipart form part: name=value, name=@file;type=;filename=, name=<file\n"
           " -H, --header <header>       Header to send ('Name: value'; 'Name:' removes, 'Name;' sends it empty)\n"
           " -A, --user-agent <name>     User-Agent to send\n"
           " -e, --referer <URL>         Referer to send\n"
           " -u, --user <user:password>  Server user and password (asked for when missing)\n"
           "     --basic                 -u goes as Basic with the first request (the default)\n"
           "     --digest                -u answers the server's Digest challenge\n"
           "     --anyauth               -u answers the server's challenge with the best scheme it offers\n"
           " -x, --proxy <[protocol://]host[:port]>  Use this proxy\n"
           " -U, --proxy-user <user:password>        Proxy user and password\n"
           "     --noproxy <no-proxy-list>           Hosts that go without a proxy\n"
           "     --compressed            Ask for a compressed body and decode it\n"
           " -k, --insecure              No check of the server's certificate at all\n"
           "     --cacert <file>         The authorities to trust, a PEM file\n"
           " -b, --cookie <data|file>    Send cookies: 'name=value' as given, or read a cookie file ('': none)\n"
           " -c, --cookie-jar <file>     Write the cookies to this file at the end ('-': stdout)\n"
           " -L, --location              Follow redirects\n"
           "     --max-redirs <num>      Maximum number of redirects allowed (default 50)\n"
           "     --connect-timeout <fractional seconds>  Maximum time allowed for connection\n"
           " -m, --max-time <fractional seconds>        Maximum time allowed for the transfer\n"
           "     --retry <num>           Retry a transient failure (timeout, 408, 429, 500, 502, 503, 504)\n"
           "     --retry-delay <seconds> Wait time between retries\n"
           "     --retry-max-time <seconds>  Retry only within this period\n"
           " -C, --continue-at <offset>  Resumed transfer offset ('-': from the file's size)\n"
           "Output:\n"
           " -o, --output <file>         Write to file instead of stdout ('-': stdout)\n"
           " -O, --remote-name           Write output to a file named as the remote file\n"
           "     --output-dir <dir>      Directory to save files in\n"
           "     --create-dirs           Create necessary local directory hierarchy\n"
           " -i, --include               Include response headers in the output\n"
           " -D, --dump-header <file>    Write the received headers to <file>\n"
           " -s, --silent                Silent mode\n"
           " -S, --show-error            Show error even when -s is used\n"
           " -f, --fail                  Fail fast with no output on HTTP errors\n"
           "     --fail-with-body        Fail on HTTP errors but save the body\n"
           " -v, --verbose               Make the operation more talkative\n"
           " -w, --write-out <format>    Use output FORMAT after completion (@file reads it)\n"
           " -#, --progress-bar          Display transfer progress as a bar\n"
           "     --no-progress-meter     Do not show the progress meter\n"
           "Several URLs:\n"
           " -Z, --parallel              Perform transfers in parallel\n"
           "     --parallel-max <num>    Maximum concurrency for parallel transfers (default 50)\n"
           "Ostrel's own:\n"
           "     --settings <file>       Read the request from a stored component form\n"
           "     --save-settings <file>  Store the request as a component form (never a password)\n"
           " -h, --help                  This help text\n"
           " -V, --version               Show version number and quit\n";
}

}  // namespace ostrel_tool
