// A minimal GET: prints the status, the response headers and the body's size.
//   get http://127.0.0.1:8080/hello
#include <ostrel/uOstrel.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: get URL\n");
        return 2;
    }
    auto* Http = new TOstrel(nullptr);
    Http->SetRaiseExceptions(false);   // failures come through LastError and OnError
    int Result = 1;
    bool Failed = false;   // OnError has reported this request
    Http->SetOnRequestComplete([&](vcl::TObject*) {
        if (Http->LastError() == ERROR_IO_PENDING) return;   // a challenge answered: the resend's completion follows
        vcl::Application->Terminate();
        if (Failed) return;
        std::printf("status %u\n", Http->StatusCode());
        for (int32_t I = 0; I < Http->ResponseHeaders()->Count(); ++I)
            std::printf("  %s\n", (*Http->ResponseHeaders())[I].c_str());
        std::printf("%lld body bytes\n", static_cast<long long>(Http->ResponseStream()->Size()));
        Result = Http->StatusCode() >= 200 && Http->StatusCode() < 400 ? 0 : 1;
    });
    // A failed send, or authentication given up, fires OnError and no OnRequestComplete; a failure
    // mid-body fires OnError, then OnRequestComplete. StatusCode cannot tell them apart: it keeps
    // the code of a challenge that was given up.
    Http->SetOnError([&](vcl::TObject*) {
        Failed = true;
        std::fprintf(stderr, "error %u: %s\n", Http->LastError(), Http->LastErrorText().c_str());
        vcl::Application->Terminate();
    });
    Http->SetURL(argv[1]);
    Http->Start();
    vcl::Application->Run();   // every event runs from here, on this thread
    delete Http;
    return Result;
}
