// ostrel: an HTTP client on the command line, in curl's manner, built on the TOstrel component.
// "ostrel demo" walks through the library against a server of its own on loopback.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ostrel/uOstrel.h>

#include "client.h"
#include "demo.h"
#include "options.h"
#include "terminal.h"

#ifndef OSTREL_TOOL_VERSION
#define OSTREL_TOOL_VERSION "0"
#endif

int main(int argc, char** argv) {
    using namespace ostrel_tool;
    std::vector<std::string> Args(argv + 1, argv + argc);
    InstallInterruptHandler();
    try {
        if (Args.size() == 1 && Args[0] == "demo") return RunDemo();
        if (Args.size() == 2 && Args[0] == "demo" && Args[1] == "--serve") return RunDemoServer();
        const TOptions Options = ParseOptions(Args);
        if (Options.Help) {
            std::fputs(HelpText(), stdout);
            return ExitOk;
        }
        if (Options.Version) {
            // The library's version and the libcurl under it, as curl names its own.
            std::printf("ostrel %s (x86_64-pc-linux-gnu) libostrel/%s %s\n", OSTREL_TOOL_VERSION, OSTREL_TOOL_VERSION,
                        curl_version());
            std::printf("Protocols: http https\n");
            return ExitOk;
        }
        return RunRequest(Options);
    } catch (const EUsage& E) {
        std::fprintf(stderr, "ostrel: %s\n", Printable(E.what()).c_str());
        return ExitUsage;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "ostrel: %s\n", Printable(E.what()).c_str());
        return ExitUsage;
    }
}
