// The limits on what a server may send before its response: a header block larger than the caller
// takes ends the request as soon as it passes that size, and interim responses (1xx) end it once
// there are too many of them or too many bytes, however slowly or quickly they come.
#include <vector>

#include "peers/raw_server.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TRawScript;
using peers::TRawStep;

constexpr DWORD CallerLimit = 8191;   // what a caller with an 8192-byte buffer takes, its zero included

void SetHeaderLimit(HINTERNET AHandle, DWORD ABytes) {
    ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_HEADER_BLOCK_LIMIT, &ABytes, sizeof ABytes))
        << platform::GetLastError();
}

/// The raw header query into a buffer of ASize bytes: its result, error and length.
struct TQuery {
    BOOL Ok = FALSE;
    DWORD Error = 0;
    DWORD Length = 0;
};
TQuery QueryRaw(HINTERNET ARequest, DWORD ASize) {
    std::vector<char> Buffer(ASize);
    TQuery Q;
    Q.Length = ASize;
    Q.Ok = HttpQueryInfoA(ARequest, HTTP_QUERY_RAW_HEADERS_CRLF, Buffer.data(), &Q.Length, nullptr);
    Q.Error = Q.Ok ? 0 : platform::GetLastError();
    return Q;
}

/// "HTTP/1.1 200 OK", "Content-Length: 2" and one padding header, ABytes long with the empty line.
std::string BlockOf(size_t ABytes) {
    const std::string Fixed = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: \r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + std::string(ABytes - Fixed.size(), 'p') + "\r\n\r\n";
}

TEST(HeaderLimit, ABlockOverTheCallersLimitEndsTheRequestWith122) {
    struct TCase {
        const char* Name;
        size_t Block;
        bool Fits;
    };
    for (const TCase& C : {TCase{"a block of the limit", CallerLimit, true}, TCase{"one byte more", CallerLimit + 1, false}}) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(BlockOf(C.Block) + "ok"), TRawStep::WaitClosed(5000)}});
        TSession Session;
        SetHeaderLimit(Session.Handle, CallerLimit);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        const TQuery Query = QueryRaw(Request.Handle, CallerLimit + 1);
        TReadResult Body = ReadAll(Request.Handle, Probe);
        if (C.Fits) {
            EXPECT_TRUE(Query.Ok) << Query.Error;
            EXPECT_EQ(0u, Body.Error);
            EXPECT_EQ("ok", Body.Body);
        } else {
            EXPECT_FALSE(Query.Ok);
            EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, Query.Error);
            EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, Body.Error);
            EXPECT_EQ("", Body.Body);
        }
    }
}

TEST(HeaderLimit, ABlockThatGrowsSlowlyEndsAsSoonAsItPassesTheLimit) {
    // A line of 100 bytes every 10 ms: 8 KiB after less than a second, and the block would end
    // only after 4 s.
    TRawScript Script{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\n")};
    for (int I = 0; I < 400; ++I) {
        Script.push_back(TRawStep::Send("X-Line: " + std::string(90, 'a') + "\r\n"));
        Script.push_back(TRawStep::Sleep(10));
    }
    Script.push_back(TRawStep::Mark());
    Script.push_back(TRawStep::Send("Content-Length: 2\r\n\r\nok"));
    Script.push_back(TRawStep::WaitClosed(5000));
    peers::TRawServer Server(std::vector<TRawScript>{Script});
    TSession Session;
    SetHeaderLimit(Session.Handle, CallerLimit);
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    TEvent Done = SendAndWait(Request.Handle, Probe);
    EXPECT_FALSE(Server.WaitForMarks(1, 0ms)) << "the request ended when the block did, not when it passed the limit";
    ASSERT_TRUE(Done.Succeeded) << Done.Error;
    const TQuery Query = QueryRaw(Request.Handle, CallerLimit + 1);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, Query.Error);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, ReadAll(Request.Handle, Probe).Error);
}

TEST(HeaderLimit, AStormOfInterimResponsesIsAnInvalidResponse) {
    std::string Continues;
    for (int I = 0; I < 15000; ++I) Continues += "HTTP/1.1 100 Continue\r\n\r\n";
    std::string Hints;
    for (int I = 0; I < 100; ++I) {
        Hints += "HTTP/1.1 103 Early Hints\r\n";
        for (int J = 0; J < 40; ++J) Hints += "Link: </style" + std::to_string(J) + ".css>; rel=preload; as=style; x=" + std::string(50, 'h') + "\r\n";
        Hints += "\r\n";
    }
    std::string Few;
    for (int I = 0; I < 10; ++I) Few += "HTTP/1.1 102 Processing\r\n\r\n";
    struct TCase {
        const char* Name;
        std::string Interim;
        bool Fails;
    };
    const TCase Cases[] = {
        {"thousands of 100 Continue", Continues, true},
        {"fat 103 Early Hints", Hints, true},
        {"ten 102 Processing", Few, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(C.Interim + peers::HttpResponse(200, "ok")),
                                   TRawStep::WaitClosed(5000)}});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        if (!C.Fails) {
            ASSERT_TRUE(Done.Succeeded) << Done.Error;
            EXPECT_EQ(10u, Probe.Count(INTERNET_STATUS_INTERMEDIATE_RESPONSE));
            EXPECT_EQ("ok", ReadAll(Request.Handle, Probe).Body);
            continue;
        }
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(ERROR_HTTP_INVALID_SERVER_RESPONSE, Done.Error);
        EXPECT_LT(Probe.Count(INTERNET_STATUS_INTERMEDIATE_RESPONSE), 1000u);
    }
}

}  // namespace
}  // namespace transport_test
