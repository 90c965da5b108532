// ostrel: an HTTP client on the command line, in curl's manner, built on the TOstrel component.
// "ostrel demo" walks through the library against a server of its own on loopback.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ostrel/uOstrel.h>

#include "client.h"
#include "demo.h"
#include "options.h"
#include "terminal.h"

int main(int argc, char** argv) {
    using namespace ostrel_tool;
    std::vector<std::string> Args(argv + 1, argv + argc);
    InstallInterruptHandler();
    try {
        if (Args.size() == 1 && Args[0] == "demo") return RunDemo();
        if (Args.size() == 2 && Args[0] == "demo" && Args[1] == "--serve") return RunDemoServer();
        if (Args.size() == 1 && (Args[0] == "-h" || Args[0] == "--help")) {
            std::printf("%s\n", UsageLine());
            return ExitOk;
        }
        if (Args.size() == 1 && Args[0] == "--version") {
            std::printf("ostrel %s\n", OSTREL_TOOL_VERSION);
            return ExitOk;
        }
        const TOptions Options = ParseOptions(Args);
        return RunRequest(Options);
    } catch (const EUsage& E) {
        std::fprintf(stderr, "ostrel: %s\n%s\n", E.what(), UsageLine());
        return ExitUsage;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "ostrel: %s\n", E.what());
        return ExitTransport;
    }
}
