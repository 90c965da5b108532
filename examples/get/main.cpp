// A minimal GET: prints the status, the response headers and the body's size.
//   get [--decompress] [--cacert FILE] URL
// --decompress asks for a compressed body and counts it decoded; --cacert trusts the authorities
// in FILE instead of the system's. On a failure the request as it went out is printed, which is
// what a server's refusal is debugged from.
#include <ostrel/uOstrel.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool Decompress = false;
    std::string CaFile, Url;
    for (int I = 1; I < argc; ++I) {
        if (std::strcmp(argv[I], "--decompress") == 0) Decompress = true;
        else if (std::strcmp(argv[I], "--cacert") == 0 && I + 1 < argc) CaFile = argv[++I];
        else if (Url.empty() && argv[I][0] != '-') Url = argv[I];
        else Url.clear(), I = argc;   // anything else: the usage line below
    }
    if (Url.empty()) {
        std::fprintf(stderr, "usage: get [--decompress] [--cacert FILE] URL\n");
        return 2;
    }
    auto* Http = new TOstrel(nullptr);
    Http->SetRaiseExceptions(false);   // failures come through LastError and OnError
    Http->SetDecompress(Decompress);
    if (!CaFile.empty()) Http->SetCertificateAuthorities(CaFile);
    int Result = 1;
    bool Failed = false;   // OnError has reported this request
    Http->SetOnRequestComplete([&](vcl::TObject*) {
        if (Http->LastError() == ERROR_IO_PENDING) return;   // a challenge answered: the resend's completion follows
        vcl::Application->Terminate();
        if (Failed) return;
        std::printf("status %u\n", Http->StatusCode());
        for (int32_t I = 0; I < Http->ResponseHeaders()->Count(); ++I)
            std::printf("  %s\n", (*Http->ResponseHeaders())[I].c_str());
        std::printf("%lld body bytes%s, %llu on the wire\n", static_cast<long long>(Http->ResponseStream()->Size()),
                    Decompress ? " decoded" : "", static_cast<unsigned long long>(Http->TotalReceived()));
        Result = Http->StatusCode() >= 200 && Http->StatusCode() < 400 ? 0 : 1;
    });
    // A failed send, or authentication given up, fires OnError and no OnRequestComplete; a failure
    // mid-body fires OnError, then OnRequestComplete. StatusCode cannot tell them apart: it keeps
    // the code of a challenge that was given up.
    Http->SetOnError([&](vcl::TObject*) {
        Failed = true;
        std::fprintf(stderr, "error %u: %s\n", Http->LastError(), Http->LastErrorText().c_str());
        // What went out, if anything did: the request line and headers as sent.
        const std::string Sent = Http->SentHeaders();
        if (!Sent.empty()) std::fprintf(stderr, "the request as sent:\n%s", Sent.c_str());
        vcl::Application->Terminate();
    });
    Http->SetURL(Url);
    Http->Start();
    vcl::Application->Run();   // every event runs from here, on this thread
    delete Http;
    return Result;
}
