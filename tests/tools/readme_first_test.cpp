// The README's first program, built from the README's own text, run as a reader runs it: one
// component reused for requests that succeed, fail to connect, give up a challenge and lose their
// body half way. Each request is reported once, and the program ends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "tool_runner.h"

namespace {

std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> Out;
    std::istringstream In(AText);
    for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
    return Out;
}

TEST(ReadmeFirstProgram, ReportsEachRequestOfAReusedComponentOnce) {
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    const peers::TClosedPort Closed;
    // The header block promises 100 bytes, 10 come, and the connection closes.
    peers::TRawServer Cut({{peers::TRawStep::Read(),
                            peers::TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
                            peers::TRawStep::Close()}});
    const std::string Hello = Nginx.HttpUrl("/static/hello.txt");
    const std::string HelloLine = "200, " + std::to_string(std::string(peers::NginxHelloBody).size()) + " bytes";
    struct TCase {
        const char* Name;
        std::string Url;
        std::string Line;   // the start of its line
    };
    const TCase Cases[] = {
        {"a response", Hello, HelloLine},
        {"refused after a response", Closed.Url(), "12029 "},
        {"a response after a failure", Hello, HelloLine},
        {"404", Nginx.HttpUrl("/status/404"), "404, "},
        {"a challenge nobody answers", Nginx.HttpUrl("/basic/hello.txt"), "12017 "},
        {"refused after a challenge", Closed.Url(), "12029 "},
        {"a body cut short", Cut.Url("/cut"), "120"},
        {"the last", Hello, HelloLine},
    };
    std::vector<std::string> Args;
    for (const TCase& C : Cases) Args.push_back(C.Url);
    const tooltest::TToolResult R = tooltest::RunProgram(OSTREL_README_FIRST_PATH, Args);
    ASSERT_EQ(0, R.Status) << "a program that waits for ever is killed\n" << R.Out << R.Err;
    std::vector<std::string> Printed = Lines(R.Out);
    std::erase(Printed, "");   // a text that ends in its own line break leaves an empty line
    ASSERT_EQ(std::size(Cases), Printed.size()) << R.Out;
    for (size_t I = 0; I < Printed.size(); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        EXPECT_EQ(0u, Printed[I].rfind(Cases[I].Line, 0)) << Printed[I];
    }
}

}  // namespace
