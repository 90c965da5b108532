// Parsing of the tool's command line. Values that end up in the request line or a header are
// checked here: a line break inside one would let the command line smuggle whole header lines
// (or a second request) past the component.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace ostrel_tool {

namespace {

bool HasLineBreak(const std::string& AValue) { return AValue.find_first_of("\r\n") != std::string::npos; }

// RFC 9110 5.6.2: a field name is a token.
bool IsToken(const std::string& AValue) {
    if (AValue.empty()) return false;
    for (const unsigned char C : AValue) {
        const bool Ok = (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(C)) != std::string_view::npos;
        if (!Ok) return false;
    }
    return true;
}

std::string ReadWholeFile(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    if (!In) throw EUsage("cannot read " + APath);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void CheckHeader(const std::string& ALine) {
    const size_t Colon = ALine.find(':');
    if (HasLineBreak(ALine) || Colon == std::string::npos || !IsToken(ALine.substr(0, Colon)))
        throw EUsage("-H needs one 'Name: value' line, got '" + ALine + "'");
}

int32_t ParseCount(const std::string& AOption, const std::string& AValue) {
    errno = 0;
    char* End = nullptr;
    const long long Value = std::strtoll(AValue.c_str(), &End, 10);
    if (AValue.empty() || *End != '\0' || errno == ERANGE || Value < std::numeric_limits<int32_t>::min() ||
        Value > std::numeric_limits<int32_t>::max())
        throw EUsage(AOption + " needs a whole number, got '" + AValue + "'");
    return static_cast<int32_t>(Value);
}

}  // namespace

const char* UsageLine() {
    return "usage: ostrel [-v|-s] [-i] [-X METHOD] [-d DATA | --data-binary @FILE] [-H 'Name: value']... "
           "[--accept TYPE]... [-A AGENT] [-u USER[:PASSWORD]] [-x PROXY] [-U USER[:PASSWORD]] [-o FILE | -O] "
           "[-k] [--no-redirect] [--retries N] [--connect-timeout S] [--idle-timeout S] [--form FILE] "
           "[--save-form FILE] URL\n       ostrel demo [--serve]\n       ostrel --help | --version";
}

TCredentials ParseCredentials(const std::string& AValue) {
    TCredentials Result;
    const size_t Colon = AValue.find(':');
    Result.User = AValue.substr(0, Colon);
    if (Colon != std::string::npos) {
        Result.Password = AValue.substr(Colon + 1);
        Result.HasPassword = true;
    }
    return Result;
}

int32_t ParseSeconds(const std::string& AOption, const std::string& AValue) {
    errno = 0;
    char* End = nullptr;
    const double Seconds = std::strtod(AValue.c_str(), &End);
    if (AValue.empty() || *End != '\0' || std::isnan(Seconds) || Seconds < 0)
        throw EUsage(AOption + " needs a number of seconds, got '" + AValue + "'");
    const double Millis = std::ceil(Seconds * 1000.0);
    if (Millis >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(Millis);
}

std::string RemoteFileName(const std::string& AUrl) {
    std::string Path = AUrl;
    const size_t Scheme = Path.find("://");
    if (Scheme != std::string::npos) {
        const size_t Slash = Path.find('/', Scheme + 3);
        Path = Slash == std::string::npos ? std::string() : Path.substr(Slash);
    }
    Path = Path.substr(0, Path.find_first_of("?#"));
    std::string Name = Path.substr(Path.find_last_of('/') == std::string::npos ? 0 : Path.find_last_of('/') + 1);
    if (Name == "." || Name == "..") return {};
    return Name;
}

TOptions ParseOptions(const std::vector<std::string>& AArgs) {
    TOptions Result;
    bool HaveUrl = false;
    for (size_t I = 0; I < AArgs.size(); ++I) {
        const std::string& Arg = AArgs[I];
        auto Value = [&]() -> const std::string& {
            if (I + 1 >= AArgs.size()) throw EUsage(Arg + " needs a value");
            return AArgs[++I];
        };
        if (Arg == "-X" || Arg == "--request") {
            Result.Method = Value();
        } else if (Arg == "-d" || Arg == "--data") {
            Result.Body = Value();
        } else if (Arg == "--data-binary") {
            const std::string& V = Value();
            Result.Body = !V.empty() && V[0] == '@' ? ReadWholeFile(V.substr(1)) : V;
        } else if (Arg == "-H" || Arg == "--header") {
            CheckHeader(Value());
            Result.Headers.push_back(AArgs[I]);
        } else if (Arg == "--accept") {
            if (HasLineBreak(Value()) || AArgs[I].empty()) throw EUsage("--accept needs one media type");
            Result.AcceptTypes.push_back(AArgs[I]);
        } else if (Arg == "-A" || Arg == "--user-agent") {
            if (HasLineBreak(Value())) throw EUsage("-A takes one line");
            Result.UserAgent = AArgs[I];
        } else if (Arg == "-u" || Arg == "--user") {
            Result.Server = ParseCredentials(Value());
        } else if (Arg == "-x" || Arg == "--proxy") {
            if (HasLineBreak(Value())) throw EUsage("-x takes one proxy");
            Result.Proxy = AArgs[I];
        } else if (Arg == "-U" || Arg == "--proxy-user") {
            Result.ProxyAuth = ParseCredentials(Value());
        } else if (Arg == "-o" || Arg == "--output") {
            Result.OutputFile = Value();
            if (Result.OutputFile.empty()) throw EUsage("-o needs a file name");
        } else if (Arg == "-O" || Arg == "--remote-name") {
            Result.RemoteName = true;
        } else if (Arg == "-i" || Arg == "--include") {
            Result.IncludeHeaders = true;
        } else if (Arg == "-s" || Arg == "--silent") {
            Result.Silent = true;
        } else if (Arg == "-v" || Arg == "--verbose") {
            Result.Verbose = true;
        } else if (Arg == "-k" || Arg == "--insecure") {
            Result.Insecure = true;
        } else if (Arg == "--no-redirect") {
            Result.NoRedirect = true;
        } else if (Arg == "--retries") {
            Result.Retries = ParseCount(Arg, Value());
        } else if (Arg == "--connect-timeout") {
            Result.ConnectTimeoutMs = ParseSeconds(Arg, Value());
        } else if (Arg == "--idle-timeout") {
            Result.IdleTimeoutMs = ParseSeconds(Arg, Value());
        } else if (Arg == "--form") {
            Result.FormFile = Value();
        } else if (Arg == "--save-form") {
            Result.SaveFormFile = Value();
        } else if (Arg.size() > 1 && Arg[0] == '-') {
            throw EUsage("unknown option " + Arg);
        } else {
            if (HaveUrl) throw EUsage("one URL only");
            Result.Url = Arg;
            HaveUrl = true;
        }
    }
    if (!HaveUrl && Result.FormFile.empty() && Result.SaveFormFile.empty()) throw EUsage("no URL given");
    if (Result.RemoteName && !Result.OutputFile.empty()) throw EUsage("-o and -O exclude each other");
    if (Result.Silent && Result.Verbose) throw EUsage("-s and -v exclude each other");
    if (HasLineBreak(Result.Url)) throw EUsage("the URL takes one line");
    return Result;
}

}  // namespace ostrel_tool
