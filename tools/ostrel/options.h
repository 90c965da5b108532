#pragma once
// The command line of the ostrel tool: curl's option names, so that people's habits carry over.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_tool {

/// A command line that cannot be used; the tool prints the message and a usage line, status 2.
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

struct TOptions {
    std::string Url;
    std::string Method;                    // empty: GET, or POST when a body is given
    std::optional<std::string> Body;       // -d or --data-binary, the file already read
    std::vector<std::string> Headers;      // -H, "Name: value"
    std::vector<std::string> AcceptTypes;  // --accept
    std::optional<std::string> UserAgent;  // -A
    std::optional<TCredentials> Server;    // -u
    std::optional<std::string> Proxy;      // -x
    std::optional<TCredentials> ProxyAuth; // -U
    std::string OutputFile;                // -o, or the URL's name with -O
    bool RemoteName = false;               // -O
    bool IncludeHeaders = false;           // -i
    bool Silent = false;                   // -s
    bool Verbose = false;                  // -v
    bool Insecure = false;                 // -k
    bool NoRedirect = false;               // --no-redirect
    std::optional<int32_t> Retries;        // --retries
    std::optional<int32_t> ConnectTimeoutMs;   // --connect-timeout, given in seconds
    std::optional<int32_t> IdleTimeoutMs;      // --idle-timeout, given in seconds
    std::string FormFile;                  // --form
    std::string SaveFormFile;              // --save-form
};

/// Parses the arguments after the program name. Raises EUsage for anything it cannot use:
/// unknown options, missing values, numbers out of range, and header, agent or accept values
/// that carry a line break (they would add lines of their own to the request).
TOptions ParseOptions(const std::vector<std::string>& AArgs);

/// "user[:password]" as -u and -U take it.
TCredentials ParseCredentials(const std::string& AValue);

/// Seconds (a decimal fraction is allowed) as milliseconds; 0 means no limit. Raises EUsage for a
/// negative or malformed value; a value past the 32-bit range is the largest limit.
int32_t ParseSeconds(const std::string& AOption, const std::string& AValue);

/// The file name -O takes from a URL: its last path segment, without query or fragment. Empty
/// when the URL names no file, or only "." or "..".
std::string RemoteFileName(const std::string& AUrl);

/// The one usage line.
const char* UsageLine();

}  // namespace ostrel_tool
