// Fifty components at once, all on the one main thread; the program reports when all are done.
//   fifty http://127.0.0.1:8080/hello
#include <ostrel/uOstrel.h>

#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fifty URL\n");
        return 2;
    }
    constexpr int Count = 50;
    vcl::TComponent Owner(nullptr);   // owns the components and frees them at the end
    int Done = 0, Good = 0;
    std::vector<bool> Ended(Count, false);   // per component: its request has been counted
    auto OneDone = [&](int AIndex, bool AGood) {
        if (Ended[AIndex]) return;   // OnError came first: a failure mid-body, OnRequestComplete follows
        Ended[AIndex] = true;
        Good += AGood ? 1 : 0;
        if (++Done == Count) vcl::Application->Terminate();
    };
    for (int I = 0; I < Count; ++I) {
        auto* Http = new TOstrel(&Owner);
        Http->SetRaiseExceptions(false);
        Http->SetTag(I);
        Http->SetOnRequestComplete([&, Http, I](vcl::TObject*) {
            if (Http->LastError() != ERROR_IO_PENDING) OneDone(I, Http->StatusCode() == 200);   // ERROR_IO_PENDING: the resend follows
        });
        // A failed send or authentication given up: no OnRequestComplete follows.
        Http->SetOnError([&, I](vcl::TObject*) { OneDone(I, false); });
        Http->SetURL(argv[1]);
        Http->Start();
    }
    vcl::Application->Run();
    std::printf("all %d done, %d succeeded\n", Count, Good);
    return Good == Count ? 0 : 1;
}
