// Bodies in a content coding: decoded as they are read when the caller asks, with the counts of
// the wire kept; as sent otherwise, or when the caller names its own codings; a stream that does
// not decode, or ends early, fails the read; and a body that decodes a thousandfold holds no more
// than any other.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "peers/codings.h"
#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "transport/harness.h"
#include "transport/request.h"

namespace transport_test {
namespace {

using peers::TRawStep;

// Sets the option on a session or a request handle; the tests do so before the send, as it decides
// what the request offers. An ASSERT in a void helper leaves only the helper, so after a refusal
// the calling test records a failure and carries on.
void SetDecoding(HINTERNET AHandle, bool AOn) {
    const BOOL Value = AOn ? TRUE : FALSE;
    ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_HTTP_DECODING, &Value, sizeof Value));
}

/// The response's bytes as status 41 counted them for its body: every count after the block's.
uint64_t WireBytes(const TProbe& AProbe) {
    uint64_t Sum = 0;
    // The sum takes in the header block's count too, so the caller subtracts the size of the raw
    // headers to be left with the body.
    for (const TEvent& E : AProbe.Events())
        if (E.Status == INTERNET_STATUS_RESPONSE_RECEIVED) Sum += E.Number;
    return Sum;
}

// Finds the first header of that name, matching case exactly. The leading line break ties the
// match to the start of a line, so a name that is only the tail of a longer one is not taken. A
// header that is absent gives "(none)", which the case tables use as an expected value.
std::string Header(const std::string& ARaw, const std::string& AName) {
    const size_t At = ARaw.find("\r\n" + AName + ": ");
    if (At == std::string::npos) return "(none)";
    // Skips the line break before the name (2), the name, and the colon and space after it (2):
    // for "Content-Encoding", 16 characters long, the value starts 20 past the match.
    const size_t From = At + AName.size() + 4;
    return ARaw.substr(From, ARaw.find("\r\n", From) - From);
}

// Reads the same text through each coding and compares three views of it: the decoded body, the
// untouched Content-Encoding and Content-Length headers, and the byte counts the statuses
// reported.
TEST(Decoding, EachCodingArrivesDecodedWithTheWireCountsAndHeadersKept) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::string Text = peers::NginxText();
    struct TCase {
        std::string Path;
        const char* Coding;
    };
    std::vector<TCase> Cases = {{"/gzip/text.txt", "gzip"}};   // nginx compresses as it sends: chunked
    // Adds one stored file per coding. Unlike the first case these have a length known beforehand,
    // which the last check of the loop relies on.
    for (const auto& [Dir, Coding] : peers::NginxCodedDirs)
        Cases.push_back({std::string("/coded/") + Dir + "/text.txt", peers::CodingName(Coding)});
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Path);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Nginx.HttpPort(), C.Path.c_str());
        SetDecoding(Request.Handle, true);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        const std::string Raw = RawHeaders(Request.Handle);
        EXPECT_EQ(C.Coding, Header(Raw, "Content-Encoding"));
        // Kept now because the handle is closed before the counts are added up.
        const size_t Block = Raw.size();
        TReadResult Body = ReadAll(Request.Handle, Probe, 8192);
        EXPECT_EQ(0u, Body.Error);
        // Compared inside EXPECT_TRUE so that a mismatch prints a size and not the whole text.
        EXPECT_TRUE(Body.Body == Text) << Body.Body.size() << " bytes";
        Request.Close();   // every status is in once the last one has come
        // Both are unsigned: if the statuses counted less than the block, the difference would
        // wrap to a huge number and fail the next check.
        const uint64_t Wire = WireBytes(Probe) - Block;
        EXPECT_LT(Wire, Text.size() / 3) << "the body came compressed";
        // Only the stored files are sent with a Content-Length; the one compressed on the way is
        // chunked and has none to compare.
        if (C.Path.starts_with("/coded/")) {
            EXPECT_EQ(std::to_string(Wire), Header(Raw, "Content-Length")) << "the length on the wire is kept";
        }
    }
}

// The body must equal the bytes as sent in two situations: decoding is off, or it is on but the
// caller supplied an Accept-Encoding, which leaves the decoding to the caller.
TEST(Decoding, WithoutItOrWithTheCallersOwnCodingsTheBodyComesAsSent) {
    PEERS_REQUIRE_NGINX();
    auto& Nginx = peers::TNginx::Instance();
    const std::string Text = peers::NginxText();
    struct TCase {
        const char* Name;
        const char* Path;
        bool Decoding;
        const char* Headers;
        std::string Expected;
        const char* Coding;
    };
    // The last case spells the header name in lower case: if it were not recognised as the
    // caller's own, gzip would be offered and the server would compress this path, so a coding
    // would show up where "(none)" is expected.
    const TCase Cases[] = {
        {"not asked: nothing offered", "/gzip/text.txt", false, "", Text, "(none)"},
        {"not asked: a coded file as stored", "/coded/br/text.txt", false, "", peers::Encode(peers::TCoding::Brotli, Text), "br"},
        {"the caller's own Accept-Encoding", "/coded/zstd/text.txt", true, "Accept-Encoding: zstd\r\n",
         peers::Encode(peers::TCoding::Zstd, Text), "zstd"},
        {"the caller's own identity", "/gzip/text.txt", true, "accept-encoding: identity\r\n", Text, "(none)"},
    };
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Nginx.HttpPort(), C.Path);
        SetDecoding(Request.Handle, C.Decoding);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe, C.Headers).Succeeded);
        EXPECT_EQ(C.Coding, Header(RawHeaders(Request.Handle), "Content-Encoding"));
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(0u, Body.Error);
        EXPECT_TRUE(Body.Body == C.Expected) << Body.Body.size() << " bytes, " << C.Expected.size() << " expected";
    }
}

TEST(Decoding, TheOfferNamesTheCodingsAndTheSessionsOptionApplies) {
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(peers::HttpResponse(200, "ok")), TRawStep::Close()}});
    TSession Session;
    // Set on the session before the request is opened, and never on the request itself, so the
    // offer seen by the server can only come from the session's value.
    SetDecoding(Session.Handle, true);
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    EXPECT_EQ("ok", ReadAll(Request.Handle, Probe).Body) << "a body without a coding is as it came";
    ASSERT_TRUE(Server.WaitForRequests(1));
    // The line breaks at both ends make this match the whole header line, so the list and its
    // order are pinned: an extra coding would fail it.
    EXPECT_NE(std::string::npos, Server.Requests()[0].Head.find("\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"))
        << Server.Requests()[0].Head;
}

TEST(Decoding, ABodyThatDoesNotDecodeOrEndsEarlyFailsTheRead) {
    const std::string Text = peers::SampleText(200000);
    const std::string Gzip = peers::Encode(peers::TCoding::Gzip, Text);
    std::string Corrupt = Gzip;
    // Inverting the bits guarantees that each of the 64 bytes changes. They lie in the middle, so
    // the gzip header stays good and decoding gets under way before it meets them.
    for (size_t I = Corrupt.size() / 2; I < Corrupt.size() / 2 + 64; ++I) Corrupt[I] = static_cast<char>(~Corrupt[I]);
    const std::string Cut = Gzip.substr(0, Gzip.size() / 2);
    // A gzip stream ends in 8 bytes, the CRC and the length of the text. Only these are replaced,
    // so the compressed data is whole and the fault shows at the very end.
    const std::string BadCrc = Gzip.substr(0, Gzip.size() - 8) + std::string(8, 'x');
    const std::string Zstd = peers::Encode(peers::TCoding::Zstd, Text);
    const std::string Brotli = peers::Encode(peers::TCoding::Brotli, Text);
    // ALength is a complete header line with its own line break, and need not be a length: one
    // case passes Connection: close. The final line break ends the block.
    auto Head = [](const char* ACoding, const std::string& ALength) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + ACoding + "\r\n" + ALength + "\r\n";
    };
    // The length is that of the damaged body, so the transfer itself is complete and only the
    // decoder can notice that something is wrong.
    auto WithLength = [&](const char* ACoding, const std::string& ABody) {
        return Head(ACoding, "Content-Length: " + std::to_string(ABody.size()) + "\r\n") + ABody;
    };
    enum TBefore { Nothing, Prefix, Garbage };   // what the reads give before the failure
    struct TCase {
        const char* Name;
        std::string Response;
        bool CloseAfter;   // the body ends with the connection
        TBefore Before;
    };
    // The last two cases carry a good gzip stream, so it is the Content-Encoding value alone that
    // makes the read fail.
    const TCase Cases[] = {
        {"corrupt gzip", WithLength("gzip", Corrupt), false, Garbage},
        {"gzip cut short, the length matching", WithLength("gzip", Cut), false, Prefix},
        {"gzip cut short by the close", Head("gzip", "Connection: close\r\n") + Cut, true, Prefix},
        {"gzip with a wrong check value", WithLength("gzip", BadCrc), false, Prefix},
        {"zstd cut short", WithLength("zstd", Zstd.substr(0, Zstd.size() - 5)), false, Prefix},
        {"br cut short", WithLength("br", Brotli.substr(0, Brotli.size() - 3)), false, Prefix},
        {"not gzip at all", WithLength("gzip", Text.substr(0, 5000)), false, Nothing},
        {"a coding that was not offered", WithLength("compress", Gzip), false, Nothing},
        {"two codings", WithLength("gzip, br", Gzip), false, Nothing},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(C.Response),
                                   C.CloseAfter ? TRawStep::Close() : TRawStep::WaitClosed(10000)}});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        SetDecoding(Request.Handle, true);
        // The send still succeeds with 200-style headers delivered; the failure belongs to the
        // reads.
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        TReadResult Body = ReadAll(Request.Handle, Probe, 4096);
        EXPECT_EQ(ERROR_INTERNET_DECODING_FAILED, Body.Error);
        // For Garbage this is the only check on the bytes, since damaged data may decode to
        // something else before the error is found.
        EXPECT_LE(Body.Body.size(), Text.size());
        if (C.Before == Nothing) { EXPECT_EQ("", Body.Body); }
        if (C.Before == Prefix) {
            // Compares the text's first bytes, as many as were read, with what was read; an empty
            // result passes as well.
            EXPECT_EQ(0, Text.compare(0, Body.Body.size(), Body.Body)) << "what came before the failure is the text";
        }
        // And again: a failed body stays failed.
        char Byte;
        DWORD Count = 0;
        // The error must come straight from the call, not as a pending read that fails later.
        EXPECT_FALSE(InternetReadFile(Request.Handle, &Byte, 1, &Count));
        EXPECT_EQ(ERROR_INTERNET_DECODING_FAILED, platform::GetLastError());
    }
}

TEST(Decoding, BodiesWithoutBytesEndCleanly) {
    struct TCase {
        const char* Name;
        const char* Verb;
        std::string Response;
    };
    // The HEAD case names a coding that is not supported and a length of 500, and neither may
    // matter, because the response has no body to decode or wait for.
    const TCase Cases[] = {
        {"an empty gzip body", "GET", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
        {"a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Encoding: compress\r\nContent-Length: 500\r\n\r\n"},
        {"a 304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Encoding: br\r\n\r\n"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The server keeps the connection open, so the end of the body has to be known from the
        // response and not from a close.
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(C.Response), TRawStep::WaitClosed(10000)}});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/", 0, C.Verb);
        SetDecoding(Request.Handle, true);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(0u, Body.Error);
        EXPECT_EQ("", Body.Body);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t BombBytes = 256ull << 20;   // the sanitizers make every byte dearer
#else
constexpr uint64_t BombBytes = 1ull << 30;
#endif

TEST(Decoding, ABodyThatDecodesAThousandfoldHoldsNoMoreThanAnyOther) {
    const std::string Bomb = peers::GzipZeros(BombBytes);
    // Makes sure the body really is a bomb: for 1 GiB it must be under 2,147,483 bytes. Otherwise
    // the limit checked at the end would prove little.
    ASSERT_LT(Bomb.size(), BombBytes / 500);
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                              std::to_string(Bomb.size()) + "\r\n\r\n" + Bomb),
                               TRawStep::WaitClosed(60000)}});
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    SetDecoding(Request.Handle, true);
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    // One buffer is reused and its content dropped after each check, so the test itself never
    // holds the decoded body.
    std::vector<char> Buffer(64 * 1024);
    uint64_t Total = 0;
    size_t MostHeld = 0;
    bool AllZero = true;
    DWORD Error = 0;
    for (uint64_t Turn = 0; Turn < BombBytes; ++Turn) {   // ends well before: each read takes a byte at least
        DWORD Count = 0;
        // Taken before the read starts, as the completion may arrive before the call returns. It
        // is also the index of this read's completion: with 3 so far, the wait is for a 4th and
        // Completion(3) is the one looked at.
        const size_t Before = Probe.Count(INTERNET_STATUS_REQUEST_COMPLETE);
        // A read that succeeds at once has already filled Count and is not waited for.
        if (!InternetReadFile(Request.Handle, Buffer.data(), static_cast<DWORD>(Buffer.size()), &Count)) {
            if (platform::GetLastError() != ERROR_IO_PENDING) {
                Error = platform::GetLastError();
                break;
            }
            ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_REQUEST_COMPLETE, Before + 1));
            const TEvent Done = Probe.Completion(Before);
            if (!Done.Succeeded) {
                Error = Done.Error;
                break;
            }
        }
        MostHeld = std::max(MostHeld, transport::detail::BodyBudgetFigures().Held);
        // A successful read of zero bytes is the end of the body.
        if (Count == 0) break;
        Total += Count;
        AllZero = AllZero && std::all_of(Buffer.begin(), Buffer.begin() + Count, [](char B) { return B == 0; });
    }
    EXPECT_EQ(0u, Error);
    EXPECT_EQ(BombBytes, Total);
    EXPECT_TRUE(AllZero);
    // The compressed bytes waiting are held to one reader's share; the decoded side to its buffer.
    EXPECT_LE(MostHeld, transport::detail::BodyBufferLimit);
    // A figure that stayed at zero would satisfy the limit above without having measured anything.
    EXPECT_GT(MostHeld, 0u);
}

}  // namespace
}  // namespace transport_test
