// A large download saved to a file chunk by chunk: the handler writes each chunk and empties the
// response stream, so memory stays at one chunk whatever the size.
//   download URL FILE
#include <ostrel/uOstrel.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: download URL FILE\n");
        return 2;
    }
    std::FILE* Out = std::fopen(argv[2], "wb");
    if (!Out) {
        std::perror(argv[2]);
        return 1;
    }
    auto* Http = new TOstrel(nullptr);
    Http->SetRaiseExceptions(false);
    bool WriteFailed = false;
    Http->SetOnDataAvailable([&](vcl::TObject*) {
        vcl::TMemoryStream* Stream = Http->ResponseStream();
        if (std::fwrite(Stream->Memory(), 1, static_cast<size_t>(Stream->Size()), Out) !=
            static_cast<size_t>(Stream->Size())) {
            WriteFailed = true;
            Http->Stop();   // the run ends and OnRequestComplete follows
        }
        Stream->Clear();
    });
    Http->SetOnRequestComplete([&](vcl::TObject*) {
        // 997: a challenge answered, the resend follows; or our Stop while a read was pending.
        if (Http->LastError() != 997 || WriteFailed) vcl::Application->Terminate();
    });
    // A failed send or authentication given up fires no OnRequestComplete; a failure mid-body fires
    // OnError, then OnRequestComplete. Either way the run ends.
    Http->SetOnError([&](vcl::TObject*) { vcl::Application->Terminate(); });
    Http->SetURL(argv[1]);
    Http->Start();
    vcl::Application->Run();
    const bool Ok = std::fclose(Out) == 0 && !WriteFailed && Http->StatusCode() == 200 && Http->LastError() == 0;
    std::printf("status %u, %llu bytes written to %s\n", Http->StatusCode(),
                static_cast<unsigned long long>(Http->TotalRead()), argv[2]);
    delete Http;
    return Ok ? 0 : 1;
}
