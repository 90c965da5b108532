// Answering 401 and 407 in handlers. Credentials set before Start are not used: they reach the
// connection when they are set while it is open, that is from OnNeedAuth and OnNeedProxyAuth.
//   auth URL USER PASSWORD [PROXY PROXYUSER PROXYPASSWORD]
#include <ostrel/uOstrel.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 7) {
        std::fprintf(stderr, "usage: auth URL USER PASSWORD [PROXY PROXYUSER PROXYPASSWORD]\n");
        return 2;
    }
    const std::string User = argv[2], Password = argv[3];
    const std::string ProxyUser = argc == 7 ? argv[5] : "", ProxyPassword = argc == 7 ? argv[6] : "";
    auto* Http = new TOstrel(nullptr);
    Http->SetRaiseExceptions(false);
    Http->SetDefaultUi(false);   // no prompt of the component's own: the handlers answer
    Http->SetAuthRetries(1);     // one answer each; a second challenge means the answer was wrong
    if (argc == 7) Http->SetProxy(argv[4]);
    bool Resending = false;
    Http->SetOnNeedAuth([&](vcl::TObject*) {
        std::printf("401: answering as %s\n", User.c_str());
        Http->SetUserName(User);
        Http->SetPassword(Password);
        Resending = true;
    });
    Http->SetOnNeedProxyAuth([&](vcl::TObject*) {
        std::printf("407: answering as %s\n", ProxyUser.c_str());
        Http->SetProxyUserName(ProxyUser);
        Http->SetProxyPassword(ProxyPassword);
        Resending = true;
    });
    Http->SetOnRequestComplete([&](vcl::TObject*) {
        // After an answer the resend is pending (LastError ERROR_IO_PENDING): its own completion follows.
        if (Resending && Http->LastError() == ERROR_IO_PENDING) {
            Resending = false;
            return;
        }
        std::printf("status %u: %s", Http->StatusCode(), Http->Text().c_str());
        vcl::Application->Terminate();
    });
    Http->SetOnError([&](vcl::TObject*) {
        // ERROR_INTERNET_OPERATION_CANCELLED: authentication given up. Either way no OnRequestComplete follows.
        if (Http->LastError() == ERROR_INTERNET_OPERATION_CANCELLED || Http->StatusCode() == 0 || Resending) {
            std::fprintf(stderr, "error %u: %s\n", Http->LastError(), Http->LastErrorText().c_str());
            vcl::Application->Terminate();
        }
    });
    Http->SetURL(argv[1]);
    Http->Start();
    vcl::Application->Run();
    const bool Ok = Http->StatusCode() == 200 && Http->LastError() == 0;
    delete Http;
    return Ok ? 0 : 1;
}
