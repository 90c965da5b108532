// A daemon's GLib main loop without widgets: the component's messages are one more source of the
// loop, beside SIGINT/SIGTERM and a deadline. Fetches every URL given at once, prints each result,
// and quits when all have ended, on a signal, or after a minute.
//   glib_loop URL...
#include <glib-unix.h>
#include <glib.h>

#include <ostrel/uOstrel.h>

#include <signal.h>

#include <cstdio>
#include <vector>

namespace {

gboolean Quit(void* ALoop) {
    g_main_loop_quit(static_cast<GMainLoop*>(ALoop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: glib_loop URL...\n");
        return 2;
    }
    GMainLoop* Loop = g_main_loop_new(nullptr, false);

    // The component's messages join the loop: whenever MessageFd() polls readable, handle what
    // waits. What the handlers queue meanwhile keeps it readable for the loop's next round.
    g_unix_fd_add(vcl::Application->MessageFd(), G_IO_IN, [](int, GIOCondition, void*) -> gboolean {
        vcl::Application->ProcessMessages();
        return G_SOURCE_CONTINUE;
    }, nullptr);
    // The loop's other sources run as usual in between.
    g_unix_signal_add(SIGINT, Quit, Loop);
    g_unix_signal_add(SIGTERM, Quit, Loop);
    g_timeout_add_seconds(60, Quit, Loop);

    const int Count = argc - 1;
    int Done = 0, Good = 0;
    std::vector<bool> Ended(Count, false);   // per request: its result has been printed
    vcl::TComponent Owner(nullptr);          // owns the components and frees them at the end
    auto OneDone = [&](int AIndex, TOstrel* AHttp) {
        if (Ended[AIndex]) return;   // OnError came first: a failure mid-body, OnRequestComplete follows
        Ended[AIndex] = true;
        if (AHttp->LastError() == 0) {
            std::printf("%s: %u, %llu bytes\n", argv[AIndex + 1], AHttp->StatusCode(),
                        static_cast<unsigned long long>(AHttp->TotalRead()));
            Good += AHttp->StatusCode() == 200 ? 1 : 0;
        } else {
            std::printf("%s: %u %s\n", argv[AIndex + 1], AHttp->LastError(), AHttp->LastErrorText().c_str());
        }
        if (++Done == Count) g_main_loop_quit(Loop);
    };
    for (int I = 0; I < Count; ++I) {
        auto* Http = new TOstrel(&Owner);
        Http->SetRaiseExceptions(false);
        Http->SetDefaultUi(false);   // a daemon has no terminal to ask on: a challenge is given up
        Http->SetOnDataAvailable([Http](vcl::TObject*) { Http->ResponseStream()->Clear(); });   // counted, not kept
        Http->SetOnRequestComplete([&, Http, I](vcl::TObject*) {
            if (Http->LastError() != 997) OneDone(I, Http);   // 997: a challenge answered, the resend follows
        });
        Http->SetOnError([&, Http, I](vcl::TObject*) { OneDone(I, Http); });   // no OnRequestComplete may follow
        Http->SetURL(argv[I + 1]);
        Http->Start();
    }
    g_main_loop_run(Loop);
    std::printf("%d of %d ended, %d succeeded\n", Done, Count, Good);
    g_main_loop_unref(Loop);
    return Done == Count && Good == Count ? 0 : 1;
}
