// One request through TOstrel. Everything the tool learns comes from the component's events,
// which run on this thread from the message loop below; the loop also watches for Ctrl-C.
#include "client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <ostrel/uOstrel.h>

#include "progress.h"
#include "terminal.h"

namespace ostrel_tool {

namespace {

constexpr uint32_t NoError = 0;
constexpr uint32_t Pending = ERROR_IO_PENDING;   // an accepted asynchronous operation, never an error
constexpr uint32_t GaveUpAuth = ERROR_INTERNET_OPERATION_CANCELLED;   // authentication given up: no OnRequestComplete follows

std::string OneLine(const std::string& AText) {
    std::string Line;
    for (const char C : AText) {
        if (C == '\r' || C == '\n') {
            if (!Line.empty() && Line.back() != ' ') Line += ' ';
        } else {
            Line += C;
        }
    }
    while (!Line.empty() && Line.back() == ' ') Line.pop_back();
    return Printable(Line);
}

// A URL as the -v lines show it: a password in it is masked.
std::string ShownUrl(const std::string& AUrl) {
    std::string Url = AUrl;
    const size_t Scheme = Url.find("://");
    const size_t At = Url.find('@', Scheme == std::string::npos ? 0 : Scheme + 3);
    const size_t Slash = Url.find('/', Scheme == std::string::npos ? 0 : Scheme + 3);
    if (Scheme != std::string::npos && At != std::string::npos && (Slash == std::string::npos || At < Slash)) {
        const size_t Colon = Url.find(':', Scheme + 3);
        if (Colon != std::string::npos && Colon < At) Url.replace(Colon + 1, At - Colon - 1, "***");
    }
    return Printable(Url);
}

class TClient {
public:
    TClient(const TOptions& AOptions, const TRunHooks& AHooks)
        : FOptions(AOptions), FHooks(AHooks),
          FProgress(stderr, !AOptions.Silent && (AHooks.ForceProgress || StderrIsTerminal())) {}

    ~TClient() {
        delete FHttp;
        if (FFile) std::fclose(FFile);
    }

    int Run();

private:
    void Configure();
    void Connect();
    void Log(const std::string& ALine);
    void End() { FEnded = true; }
    bool OpenOutput();
    void WriteOut(const void* AData, size_t ASize);
    void WriteHeadersOnce();
    void OnChallenge(bool AProxy);
    void OnData();
    void OnComplete();
    void OnError();
    void OnInterrupt();
    int ExitStatus();

    const TOptions& FOptions;
    const TRunHooks& FHooks;
    TOstrel* FHttp = nullptr;
    TProgress FProgress;
    std::string FServerPassword, FProxyPassword;
    std::FILE* FFile = nullptr;   // -o or -O; stdout otherwise
    bool FHeadersWritten = false;
    bool FWriteFailed = false;
    bool FResendPending = false;  // a challenge was answered: the resend's OnRequestComplete is not the end
    bool FStopping = false;
    bool FInterrupted = false;
    bool FEnded = false;
    int64_t FLength = -2;         // the body's Content-Length; -1 unknown, -2 not looked up yet
};

void TClient::Log(const std::string& ALine) {
    if (!FOptions.Verbose) return;
    FProgress.Clear();
    std::fprintf(stderr, "%s\n", ALine.c_str());
}

void TClient::Configure() {
    TOstrel& Http = *FHttp;
    Http.SetName("Request");
    if (!FOptions.FormFile.empty()) {
        std::ifstream In(FOptions.FormFile, std::ios::binary);
        if (!In) throw EUsage("cannot read " + FOptions.FormFile);
        const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        // Handlers named in the form belong to another program: none is bound here.
        vcl::ReadComponentText(Text, &Http, [](const std::string&) { return vcl::TNotifyEvent(); });
    }
    if (!FOptions.Url.empty()) Http.SetURL(FOptions.Url);
    if (!FOptions.Method.empty()) {
        Http.SetMethod(FOptions.Method);
    } else if (FOptions.Body) {
        Http.SetMethod("POST");
    }
    if (FOptions.Body) {
        Http.RequestStream()->Clear();
        Http.RequestStream()->Write(FOptions.Body->data(), static_cast<int64_t>(FOptions.Body->size()));
        bool HasType = false;
        for (const std::string& Line : FOptions.Headers) {
            if (Line.size() >= 13 && strncasecmp(Line.c_str(), "Content-Type:", 13) == 0) HasType = true;
        }
        // As curl does for -d: a body without a declared type is a form submission.
        if (!HasType) Http.RequestHeaders()->Add("Content-Type: application/x-www-form-urlencoded");
    }
    for (const std::string& Line : FOptions.Headers) Http.RequestHeaders()->Add(Line);
    for (const std::string& Type : FOptions.AcceptTypes) Http.AcceptTypes()->Add(Type);
    if (FOptions.UserAgent) Http.SetUserAgent(*FOptions.UserAgent);
    if (FOptions.Proxy) Http.SetProxy(*FOptions.Proxy);
    TInternetFlags Flags = Http.InternetFlags();
    if (FOptions.Insecure) {
        Flags.Include(ifIgnoreCertCnInvalid);
        Flags.Include(ifIgnoreCertDateInvalid);
    }
    if (FOptions.NoRedirect) Flags.Include(ifNoAutoRedirect);
    Http.SetInternetFlags(Flags);
    if (FOptions.Retries) Http.SetAuthRetries(*FOptions.Retries);
    if (FOptions.ConnectTimeoutMs) Http.SetConnectTimeout(*FOptions.ConnectTimeoutMs);
    if (FOptions.IdleTimeoutMs) Http.SetReceiveTimeout(*FOptions.IdleTimeoutMs);
}

void TClient::Connect() {
    TOstrel& Http = *FHttp;
    // The tool answers challenges itself, from what the command line gave.
    Http.SetDefaultUi(false);
    // Failures are read from LastError and OnError; an exception would only repeat them.
    Http.SetRaiseExceptions(false);

    // The progress events only print: without -v they are left unassigned and cost nothing.
    if (FOptions.Verbose) {
        Http.SetOnResolvingName([this](vcl::TObject*) { Log("* resolving " + Printable(FHttp->HostName())); });
        Http.SetOnNameResolved([this](vcl::TObject*) { Log("* resolved to " + Printable(FHttp->ServerAddress())); });
        Http.SetOnConnectingToServer(
            [this](vcl::TObject*) { Log("* connecting to " + Printable(FHttp->ServerAddress())); });
        Http.SetOnConnectedToServer([this](vcl::TObject*) { Log("* connected to " + Printable(FHttp->ServerAddress())); });
        Http.SetOnSendingRequest([this](vcl::TObject*) { Log("> sending request"); });
        Http.SetOnRequestSent([this](vcl::TObject*) { Log("> " + std::to_string(FHttp->BytesSent()) + " bytes sent"); });
        Http.SetOnReceivingResponse([this](vcl::TObject*) { Log("< receiving response"); });
        Http.SetOnResponseReceived(
            [this](vcl::TObject*) { Log("< " + std::to_string(FHttp->BytesReceived()) + " bytes received"); });
        Http.SetOnRedirect([this](vcl::TObject*) { Log("* redirect to " + Printable(FHttp->RedirectURL())); });
        Http.SetOnIntermediateResponse([this](vcl::TObject*) { Log("< intermediate response"); });
        Http.SetOnStateChange([this](vcl::TObject*) { Log("* state change"); });
        Http.SetOnClosingConnection([this](vcl::TObject*) { Log("* closing connection"); });
        Http.SetOnConnectionClosed([this](vcl::TObject*) { Log("* connection closed"); });
    }
    Http.SetOnNeedAuth([this](vcl::TObject*) { OnChallenge(false); });
    Http.SetOnNeedProxyAuth([this](vcl::TObject*) { OnChallenge(true); });
    Http.SetOnDataAvailable([this](vcl::TObject*) { OnData(); });
    Http.SetOnRequestComplete([this](vcl::TObject*) { OnComplete(); });
    Http.SetOnError([this](vcl::TObject*) { OnError(); });
}

void TClient::OnChallenge(bool AProxy) {
    TOstrel& Http = *FHttp;
    const std::optional<TCredentials>& Given = AProxy ? FOptions.ProxyAuth : FOptions.Server;
    const char* Code = AProxy ? "407" : "401";
    std::string User, Password;
    if (Given) {
        User = Given->User;
        Password = AProxy ? FProxyPassword : FServerPassword;
    } else if (!AProxy && !Http.UserName().empty()) {
        // Credentials that came with a stored form (or the URL).
        User = Http.UserName();
        Password = Http.Password();
    } else if (AProxy && !Http.ProxyUserName().empty()) {
        User = Http.ProxyUserName();
        Password = Http.ProxyPassword();
    } else {
        // Nothing to answer with: the challenge is the response, as curl shows it.
        Log(std::string("* ") + Code + ", no credentials to answer with");
        FStopping = true;
        Http.Stop();
        return;
    }
    Log(std::string("* ") + Code + (AProxy ? ", answering with proxy credentials" : ", answering with credentials"));
    // The connection is open now, so the credentials reach it before the resend.
    if (AProxy) {
        Http.SetProxyUserName(User);
        Http.SetProxyPassword(Password);
    } else {
        Http.SetUserName(User);
        Http.SetPassword(Password);
    }
    FResendPending = true;
}

bool TClient::OpenOutput() {
    if (FFile || FWriteFailed) return !FWriteFailed;
    std::string Name = FOptions.OutputFile;
    if (FOptions.RemoteName) Name = RemoteFileName(FHttp->URL());
    if (Name.empty()) return true;   // stdout
    FFile = std::fopen(Name.c_str(), "wb");
    if (!FFile) {
        std::fprintf(stderr, "ostrel: cannot write %s: %s\n", Name.c_str(), std::strerror(errno));
        FWriteFailed = true;
    }
    return !FWriteFailed;
}

void TClient::WriteOut(const void* AData, size_t ASize) {
    if (ASize == 0 || FWriteFailed || !OpenOutput()) return;
    std::FILE* Out = FFile ? FFile : stdout;
    // Flushed at once to a pipe or terminal, so that a reader sees a stream as it arrives.
    if (std::fwrite(AData, 1, ASize, Out) != ASize || (!FFile && std::fflush(Out) != 0)) {
        std::fprintf(stderr, "ostrel: write failed: %s\n", std::strerror(errno));
        FWriteFailed = true;
    }
}

void TClient::WriteHeadersOnce() {
    if (FHeadersWritten) return;
    FHeadersWritten = true;
    if (!FOptions.IncludeHeaders) return;
    const vcl::TStringList& Lines = *FHttp->ResponseHeaders();
    std::string Block;
    for (int32_t I = 0; I < Lines.Count(); ++I) Block += Lines[I] + "\r\n";
    Block += "\r\n";
    WriteOut(Block.data(), Block.size());
}

void TClient::OnData() {
    TOstrel& Http = *FHttp;
    WriteHeadersOnce();
    vcl::TMemoryStream& Stream = *Http.ResponseStream();
    if (FOptions.Verbose)
        Log("< " + std::to_string(Http.ChunkSize()) + " body bytes, " + std::to_string(Http.TotalRead()) + " in all");
    WriteOut(Stream.Memory(), static_cast<size_t>(Stream.Size()));
    // Emptied after every chunk, so that a body of any size costs one chunk of memory.
    Stream.Clear();
    if (FLength == -2) {
        const std::string Length = Http.ResponseHeader("Content-Length");
        char* End = nullptr;
        const long long Value = Length.empty() ? -1 : std::strtoll(Length.c_str(), &End, 10);
        FLength = Length.empty() || *End != '\0' || Value < 0 ? -1 : Value;
    }
    FProgress.Update(Http.TotalRead(), FLength);
    if (FWriteFailed && !FStopping) {
        FStopping = true;
        Http.Stop();
    }
    if (FHooks.StopAfterBytes != 0 && Http.TotalRead() >= FHooks.StopAfterBytes && !FStopping) {
        FStopping = true;
        FProgress.Clear();
        if (FHooks.OnStopped) FHooks.OnStopped(Http.TotalRead());
        Http.Stop();
    }
}

void TClient::OnComplete() {
    TOstrel& Http = *FHttp;
    if (FResendPending && !FStopping && Http.LastError() == Pending) {
        Log("* resent with credentials");
        FResendPending = false;   // the resend's own completion comes later
        return;
    }
    FResendPending = false;
    if (Http.ResponseHeaders()->Count() > 0) WriteHeadersOnce();
    FProgress.Finish();
    Log("* request complete, status " + std::to_string(Http.StatusCode()));
    End();
}

void TClient::OnError() {
    TOstrel& Http = *FHttp;
    const uint32_t Code = Http.LastError();
    Log("* error " + std::to_string(Code) + " " + OneLine(Http.LastErrorText()));
    // Giving up authentication, and a failure before any response, end the request without an
    // OnRequestComplete. A failure while reading a body is followed by OnRequestComplete.
    if (Code == GaveUpAuth) {
        End();
    } else if (Code != NoError && Code != Pending && !FResendPending && Http.ResponseHeaders()->Count() == 0) {
        End();
    }
}

void TClient::OnInterrupt() {
    char Drain[16];
    while (read(InterruptFd(), Drain, sizeof Drain) > 0) {
    }
    if (FInterrupted) return;
    FInterrupted = true;
    FProgress.Clear();
    FStopping = true;
    FHttp->Stop();
    // While the body is being read, Stop ends the run and OnRequestComplete follows. Before the
    // response (the send still pending), Stop fires nothing more: end now.
    if (FHttp->ResponseHeaders()->Count() == 0) End();
}

int TClient::ExitStatus() {
    if (FFile && std::fflush(FFile) != 0) FWriteFailed = true;
    if (std::fflush(stdout) != 0) FWriteFailed = true;
    if (FInterrupted) return ExitInterrupted;
    if (FWriteFailed) return ExitTransport;
    const uint32_t Code = FHttp->LastError();
    if (Code != NoError && Code != Pending) {
        std::fprintf(stderr, "ostrel: %u %s\n", Code, OneLine(FHttp->LastErrorText()).c_str());
        return ExitTransport;
    }
    const uint32_t Status = FHttp->StatusCode();
    if (Status == 0) {
        std::fprintf(stderr, "ostrel: no response\n");
        return ExitTransport;
    }
    if (Status >= 400) return ExitHttpError;
    return ExitOk;
}

int TClient::Run() {
    if (FOptions.Server && !FOptions.Server->HasPassword)
        FServerPassword = ReadPassword("Enter host password for user '" + FOptions.Server->User + "': ");
    else if (FOptions.Server)
        FServerPassword = FOptions.Server->Password;
    if (FOptions.ProxyAuth && !FOptions.ProxyAuth->HasPassword)
        FProxyPassword = ReadPassword("Enter proxy password for user '" + FOptions.ProxyAuth->User + "': ");
    else if (FOptions.ProxyAuth)
        FProxyPassword = FOptions.ProxyAuth->Password;

    FHttp = new TOstrel(nullptr);
    try {
        Configure();
    } catch (const vcl::Exception& E) {
        throw EUsage(E.Message());
    }
    if (!FOptions.SaveFormFile.empty()) {
        std::ofstream Out(FOptions.SaveFormFile, std::ios::binary | std::ios::trunc);
        Out << vcl::WriteComponentText(FHttp);
        Out.flush();
        if (!Out) {
            std::fprintf(stderr, "ostrel: cannot write %s\n", FOptions.SaveFormFile.c_str());
            return ExitTransport;
        }
        return ExitOk;
    }
    if (FHttp->URL().empty()) throw EUsage("no URL given");
    Connect();
    Log("* " + FHttp->Method() + " " + ShownUrl(FHttp->URL()));
    FHttp->Start();   // an immediate failure has fired OnError already, which ended the request

    pollfd Fds[2] = {{vcl::Application->MessageFd(), POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
    const nfds_t Count = InterruptFd() >= 0 ? 2 : 1;
    while (!FEnded) {
        vcl::Application->ProcessMessages();
        if (FEnded) break;
        if (poll(Fds, Count, -1) < 0 && errno != EINTR) break;
        if (Count == 2 && (Fds[1].revents & POLLIN)) OnInterrupt();
    }
    FProgress.Finish();
    return ExitStatus();
}

}  // namespace

int RunRequest(const TOptions& AOptions, const TRunHooks& AHooks) {
    TClient Client(AOptions, AHooks);
    return Client.Run();
}

}  // namespace ostrel_tool
