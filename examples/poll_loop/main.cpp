// A program with its own poll() loop: the component's messages are one more descriptor,
// MessageFd(), beside the program's own (here stdin: press Enter to stop the request).
//   poll_loop http://127.0.0.1:8080/hello
#include <ostrel/uOstrel.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: poll_loop URL\n");
        return 2;
    }
    auto* Http = new TOstrel(nullptr);
    Http->SetRaiseExceptions(false);
    bool Done = false;
    bool Stopped = false;   // after a stop while a read was pending, the run ends with LastError 997 too
    Http->SetOnDataAvailable([&](vcl::TObject*) {
        std::printf("%llu bytes so far\n", static_cast<unsigned long long>(Http->TotalRead()));
    });
    // 997 without a stop: a challenge answered, the resend's completion follows. A failed send or
    // authentication given up fires OnError and no OnRequestComplete.
    Http->SetOnRequestComplete([&](vcl::TObject*) { Done = Done || Stopped || Http->LastError() != 997; });
    Http->SetOnError([&](vcl::TObject*) { Done = true; });
    Http->SetURL(argv[1]);
    Http->Start();

    pollfd Fds[2] = {{vcl::Application->MessageFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (!Done) {
        // Handles what is waiting and runs the handlers, then returns: what they queue (the rest of
        // a long body) waits for the next round, and keeps the descriptor readable.
        vcl::Application->ProcessMessages();
        if (Done || poll(Fds, 2, -1) < 0) break;
        if (Fds[1].revents & (POLLIN | POLLHUP)) {
            char Line[64];
            if (read(STDIN_FILENO, Line, sizeof Line) > 0) {
                std::printf("stopping\n");
                Stopped = true;
                Http->Stop();   // before the response nothing more fires: stop waiting
                if (Http->ResponseHeaders()->Count() == 0) Done = true;
            }
            Fds[1].fd = -1;   // stdin is done with
        }
    }
    std::printf("status %u, %llu bytes\n", Http->StatusCode(), static_cast<unsigned long long>(Http->TotalRead()));
    const bool Ok = Http->StatusCode() == 200;
    delete Http;
    return Ok ? 0 : 1;
}
