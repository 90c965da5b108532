#pragma once
// The command line of the ostrel tool: curl's option names with curl's meanings, so that people's
// habits and scripts carry over.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_tool {

/// A command line that cannot be used; the tool prints the message as one line, status 2.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A user name with an optional password, as given to -u or -U.
struct TCredentials {
    std::string User;
    std::string Password;
    bool HasPassword = false;   // "user" alone asks for the password
};

/// One -F part.
struct TFormPart {
    std::string Name;
    std::string Value;            // the text, or the file's name for name=@file and name=<file
    bool FromFile = false;        // name=@file: sent as a file, with a file name
    bool ContentFromFile = false; // name=<file: the file's content as the value
    std::optional<std::string> Type;      // ;type=
    std::optional<std::string> FileName;  // ;filename=
};

/// One URL, with the -o or -O it pairs with (the n-th output goes with the n-th URL, as in curl).
struct TTransferTarget {
    std::string Url;
    std::optional<std::string> Output;   // -o; "-" is stdout
    bool RemoteName = false;             // -O
};

/// The schemes -u may answer the server with, as curl adds them up: --basic and --digest each add
/// theirs, --anyauth takes all. Basic alone (or nothing given) sends the credentials at once.
enum : unsigned { AuthBasic = 1, AuthDigest = 2, AuthAny = ~0u };

struct TOptions {
    std::vector<TTransferTarget> Transfers;
    std::string Method;                     // -X; empty: by the other options
    bool Head = false;                      // -I
    std::optional<std::string> UploadFile;  // -T; "-" is stdin
    std::vector<std::string> Data;          // -d and friends, already read; joined with '&'
    bool HasData = false;
    bool Get = false;                       // -G
    std::vector<TFormPart> Form;            // -F
    std::vector<std::string> Headers;       // -H, as given
    std::optional<std::string> UserAgent;   // -A
    std::optional<std::string> Referer;     // -e
    std::optional<TCredentials> Server;     // -u
    unsigned ServerAuth = 0;                // --basic, --digest, --anyauth; 0: Basic
    std::optional<std::string> Proxy;       // -x
    std::optional<TCredentials> ProxyAuth;  // -U
    std::optional<std::string> NoProxy;     // --noproxy
    bool Compressed = false;                // --compressed
    bool Insecure = false;                  // -k
    std::optional<std::string> CaCert;      // --cacert
    std::vector<std::string> CookieText;    // -b name=value, joined with ';'
    std::vector<std::string> CookieFiles;   // -b FILE; "" turns the engine on without a file
    std::optional<std::string> CookieJar;   // -c; "-" is stdout
    bool Location = false;                  // -L
    int32_t MaxRedirs = 50;                 // --max-redirs; -1: no limit
    std::optional<double> ConnectTimeout;   // seconds
    std::optional<double> MaxTime;          // -m, seconds
    int32_t Retry = 0;
    std::optional<double> RetryDelay;       // seconds; unset: 1 s, doubling
    double RetryMaxTime = 0;                // seconds; 0: no limit
    std::optional<std::string> ContinueAt;  // -C: "-" or a byte offset
    std::string OutputDir;
    bool CreateDirs = false;
    bool Include = false;                   // -i
    std::string DumpHeader;                 // -D
    bool Silent = false;
    bool ShowError = false;
    bool Fail = false;
    bool FailWithBody = false;
    bool Verbose = false;
    std::optional<std::string> WriteOut;    // -w, @file already read
    bool ProgressBar = false;               // -#
    bool NoProgressMeter = false;
    bool Parallel = false;                  // -Z
    int32_t ParallelMax = 50;
    std::string SettingsFile;               // --settings
    std::string SaveSettingsFile;           // --save-settings
    bool Help = false;
    bool Version = false;
};

/// Parses the arguments after the program name, in curl's manner: combined short options
/// (-sSfL), attached values (-dvalue, -o-), "--" ends the options, a URL without a scheme is
/// http. Reads the files that -d @file, --data-binary @file, --data-urlencode and -w @file name.
/// Raises EUsage (one line) for anything it cannot use: an unknown option, one this build does
/// not do, a missing value, a bad number, and a header, agent or referer value that carries a
/// line break (it would add lines of its own to the request).
TOptions ParseOptions(const std::vector<std::string>& AArgs);

/// "user[:password]" as -u and -U take it.
TCredentials ParseCredentials(const std::string& AValue);

/// The file name -O takes from a URL: its last path segment, without query or fragment. Empty
/// when the URL names no file, or only "." or "..".
std::string RemoteFileName(const std::string& AUrl);

/// AText percent-encoded as curl_easy_escape does: everything but letters, digits and -._~.
std::string UrlEncode(const std::string& AText);

/// The --help text: every option, grouped as in the manual page.
const char* HelpText();

}  // namespace ostrel_tool
