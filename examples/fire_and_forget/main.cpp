// Fire-and-forget: each component frees itself once its request has ended (FreeOnTerminate).
// The program only counts what has come back.
//   fire_and_forget http://127.0.0.1:8080/hello 10
#include <ostrel/uOstrel.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fire_and_forget URL COUNT\n");
        return 2;
    }
    const int Count = std::atoi(argv[2]);
    int Ended = 0, Good = 0;
    auto OneEnded = [&](bool AGood) {
        Good += AGood ? 1 : 0;
        if (++Ended == Count) vcl::Application->Terminate();
    };
    for (int I = 0; I < Count; ++I) {
        auto* Http = new TOstrel(nullptr);   // nobody deletes it: it frees itself
        Http->SetRaiseExceptions(false);
        Http->SetFreeOnTerminate(true);
        auto Counted = std::make_shared<bool>(false);   // its request has been counted
        Http->SetOnRequestComplete([=](vcl::TObject* Sender) {
            auto* H = static_cast<TOstrel*>(Sender);
            if (H->LastError() == ERROR_IO_PENDING || *Counted) return;   // ERROR_IO_PENDING: a challenge answered, the resend follows
            *Counted = true;
            OneEnded(H->StatusCode() == 200);
        });
        // A failed send or authentication given up fires no OnRequestComplete, and the component
        // frees itself after this handler: nothing may touch it afterwards.
        Http->SetOnError([=](vcl::TObject*) {
            if (*Counted) return;
            *Counted = true;
            OneEnded(false);
        });
        Http->SetURL(argv[1]);
        Http->Start();
    }
    if (Count > 0) vcl::Application->Run();
    // Let the components' own frees run before the program ends.
    vcl::Application->ProcessMessages();
    std::printf("%d of %d requests succeeded\n", Good, Count);
    return Good == Count ? 0 : 1;
}
