// FormatMessageA over two message tables of our own: the transport's ("wininet.dll"), with a text
// for every code the transport sets, and the system's, for the common system codes. The tables
// are constant, so lookups need no lock.
#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

#include <cstring>

namespace transport {

namespace {

// Reported when no table that was asked has the code. 317 has a row of its own in SystemMessages,
// so a second call with FORMAT_MESSAGE_FROM_SYSTEM can put the failed lookup into words.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
// This flag and the two below are named here only so that FormatMessageA can refuse them. Ignoring
// them would be worse: with the allocate flag, for instance, a Windows caller passes the address
// of a pointer as lpBuffer, and the text would be copied over that pointer.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x400;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;

// One row of a table. Text points to a string literal, so a pointer handed out by Find stays valid
// for the whole run and nobody frees it.
struct TMessage {
    DWORD Code;
    const char* Text;   // ends in CR LF, as message texts do
};

// Every text fits the component's 256-byte buffer with room to spare.
constexpr TMessage TransportMessages[] = {
    {ERROR_INVALID_HANDLE, "The handle is not valid or has already been closed.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to complete the operation.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "The operation is not supported.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data.\r\n"},
    {ERROR_INTERNET_OUT_OF_HANDLES, "No more handles could be created.\r\n"},
    {ERROR_INTERNET_TIMEOUT, "The operation timed out.\r\n"},
    {ERROR_INTERNET_EXTENDED_ERROR,
     "The server returned extended error information. Call InternetGetLastResponseInfo to retrieve it.\r\n"},
    {ERROR_INTERNET_INTERNAL_ERROR, "An internal error occurred in the HTTP transport.\r\n"},
    {ERROR_INTERNET_INVALID_URL, "The URL is not valid.\r\n"},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME, "The URL scheme is not recognized or not supported.\r\n"},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, "The server name or address could not be resolved.\r\n"},
    {ERROR_INTERNET_PROTOCOL_NOT_FOUND, "The requested protocol could not be found.\r\n"},
    {ERROR_INTERNET_INVALID_OPTION, "The option is not valid.\r\n"},
    {ERROR_INTERNET_BAD_OPTION_LENGTH, "The length given for the option is wrong for its type.\r\n"},
    {ERROR_INTERNET_OPTION_NOT_SETTABLE, "The option can be queried but not set.\r\n"},
    {ERROR_INTERNET_SHUTDOWN, "The HTTP transport is shutting down.\r\n"},
    {ERROR_INTERNET_INCORRECT_USER_NAME, "The user name was not accepted.\r\n"},
    {ERROR_INTERNET_INCORRECT_PASSWORD, "The password was not accepted.\r\n"},
    {ERROR_INTERNET_LOGIN_FAILURE, "The login attempt failed.\r\n"},
    {ERROR_INTERNET_INVALID_OPERATION, "The operation is not valid.\r\n"},
    {ERROR_INTERNET_OPERATION_CANCELLED, "The operation was canceled.\r\n"},
    {ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "The handle is of the wrong type for this operation.\r\n"},
    {ERROR_INTERNET_INCORRECT_HANDLE_STATE, "The handle is in the wrong state for this operation.\r\n"},
    {ERROR_INTERNET_NOT_PROXY_REQUEST, "The request cannot be made through a proxy.\r\n"},
    {ERROR_INTERNET_CANNOT_CONNECT, "A connection with the server could not be established.\r\n"},
    {ERROR_INTERNET_CONNECTION_ABORTED, "The connection with the server was terminated abnormally.\r\n"},
    {ERROR_INTERNET_CONNECTION_RESET, "The connection with the server was reset.\r\n"},
    {ERROR_INTERNET_FORCE_RETRY, "The request must be sent again.\r\n"},
    {ERROR_INTERNET_INVALID_PROXY_REQUEST, "The request to the proxy was not valid.\r\n"},
    {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "The server's certificate has expired or is not yet valid.\r\n"},
    {ERROR_INTERNET_SEC_CERT_CN_INVALID, "The server's certificate does not match the host name.\r\n"},
    {ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR, "The request was redirected from http to https.\r\n"},
    {ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, "The request was redirected from https to http.\r\n"},
    {ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, "The server requires a client certificate.\r\n"},
    {ERROR_INTERNET_INVALID_CA, "The server's certificate was issued by an unknown or untrusted authority.\r\n"},
    {ERROR_HTTP_HEADER_NOT_FOUND, "The requested header was not found.\r\n"},
    {ERROR_HTTP_INVALID_SERVER_RESPONSE, "The server returned an invalid or unrecognized response.\r\n"},
    {ERROR_HTTP_INVALID_HEADER, "The header is not valid.\r\n"},
    {ERROR_HTTP_INVALID_QUERY_REQUEST, "The query for response information is not valid.\r\n"},
    {ERROR_HTTP_REDIRECT_FAILED, "The redirect failed: too many redirects, or a redirect to another scheme.\r\n"},
    {ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "A secure connection with the server could not be established.\r\n"},
    {ERROR_INTERNET_DECODING_FAILED, "The response content could not be decoded.\r\n"},
};

// Consulted after the transport's table and only under FORMAT_MESSAGE_FROM_SYSTEM. Code 0 is a
// real row here, so 0 must not be treated as "no message"; an absent code shows only as a null
// text. A new row needs its CR LF and a code not listed yet, because the first match wins.
constexpr TMessage SystemMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {2, "The file was not found.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is not valid.\r\n"},
    {8, "There is not enough memory to complete the operation.\r\n"},
    {14, "There is not enough memory to complete the operation.\r\n"},
    {87, "A parameter is not valid.\r\n"},
    {120, "The function is not supported on this system.\r\n"},
    {122, "The buffer passed to the function is too small.\r\n"},
    {126, "The module was not found.\r\n"},
    {258, "The wait timed out.\r\n"},
    {317, "No text was found for the message number.\r\n"},
    {997, "An asynchronous operation is in progress.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1400, "The window handle is not valid.\r\n"},
    {1407, "The window class was not found.\r\n"},
    {1410, "The window class already exists.\r\n"},
    {1411, "The window class does not exist.\r\n"},
    {1412, "The window class still has open windows.\r\n"},
    {1460, "The operation returned because the timeout period expired.\r\n"},
};

// Taking the table by reference lets the compiler deduce N, so the tables need no end marker and
// one function serves both sizes. The scan is linear and does not depend on the order of the rows.
template <size_t N>
const char* Find(const TMessage (&ATable)[N], DWORD ACode) {
    for (const TMessage& M : ATable)
        if (M.Code == ACode) return M.Text;
    // Null is the signal FormatMessageA relies on to go on from the transport's table to the
    // system's, and then to report that there is no text.
    return nullptr;
}

// Sets the thread's error and yields the 0 that means failure, so that a check can end in a single
// return. No text in the tables is empty, so a returned 0 cannot be mistaken for a successful
// length.
DWORD Fail(DWORD ACode) {
    platform::SetLastError(ACode);
    return 0;
}

}  // namespace

// Returns the number of characters written, without the closing zero, or 0 with the last error
// set. At least one of the two source flags must be given. dwLanguageId and Arguments are not
// looked at: each code has one text, and nothing is inserted into it. Flags other than those
// tested here have no effect.
DWORD FormatMessageA(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, char* lpBuffer,
                     DWORD nSize, void* Arguments) {
    // Texts here carry no inserts, and only caller buffers are filled: no allocation, no strings.
    if ((dwFlags & (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY)) != 0 ||
        (dwFlags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)) == 0 || lpBuffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);

    // Only the transport's module has a table; a module handle first, then the system, as asked.
    const char* Text = nullptr;
    // The null test comes first because a module lookup that yields null would otherwise equal a
    // null lpSource and select this table by accident. A null or foreign module is not an error in
    // itself: Text stays null and the system table may still answer.
    if ((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && lpSource != nullptr &&
        lpSource == platform::GetModuleHandleA("wininet.dll"))
        Text = Find(TransportMessages, dwMessageId);
    // Runs only if the transport had no text. With both source flags and the transport's module,
    // code 6 gives the transport's wording although the system table has that code too, while 997
    // is found only here.
    if (Text == nullptr && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) Text = Find(SystemMessages, dwMessageId);
    // Also the outcome for a null or foreign module without FORMAT_MESSAGE_FROM_SYSTEM, since no
    // table was searched.
    if (Text == nullptr) return Fail(ERROR_MR_MID_NOT_FOUND);

    const size_t Length = std::strlen(Text);
    // nSize must have room for the closing zero as well. "Access is denied." with its CR LF is 19
    // characters, so 20 is the smallest size that works and 19 fails. A text is never cut short:
    // on failure the buffer is left untouched, and the size needed is not reported.
    if (Length + 1 > nSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The extra byte copies the literal's own zero. The CR LF is copied too, so a caller that
    // wants a bare sentence has to trim it.
    std::memcpy(lpBuffer, Text, Length + 1);
    // The closing zero is not counted: the 19-character text above returns 19 although 20 bytes
    // were written.
    return static_cast<DWORD>(Length);
}

}  // namespace transport
