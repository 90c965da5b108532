// TOstrel's certificate trust (its own CA file, an unknown issuer accepted), its cookie store as
// curl's cookie files, and request bodies sent from a file, against nginx, the raw scripted server,
// cpp-httplib and the curl command-line tool on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/certs.h"
#include "peers/http_server.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/raw_server.h"
#include "test_access.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::PumpUntil;
using peers::TCertKind;

namespace {

/// Runs one request to its end, counting its completions and errors.
class TRun {
public:
    // Both handlers capture this object's address, so the request must be over before a TRun goes
    // out of scope. A further TRun on the same component sets its own handlers and starts its
    // counts from zero.
    explicit TRun(TOstrel& AHttp) : FHttp(AHttp) {
        AHttp.SetOnRequestComplete([this](vcl::TObject* S) {
            ++Completes;
            // A completion that still shows ERROR_IO_PENDING is counted in Completes but does not
            // end the run; only one with another LastError does.
            if (static_cast<TOstrel*>(S)->LastError() != transport::ERROR_IO_PENDING) Ended = true;
        });
        AHttp.SetOnError([this](vcl::TObject* S) { ErrorCodes.push_back(static_cast<TOstrel*>(S)->LastError()); });
    }
    // Returns true when the run came to an end, by success or by error, so callers check
    // ErrorCodes and StatusCode for the outcome. False means that Start returned false or that
    // ABound passed first.
    bool StartAndWait(std::chrono::seconds ABound = std::chrono::seconds(60)) {
        if (!FHttp.Start()) return false;
        // An error alone is not the end, since the run may still be between its steps when OnError
        // fires; it counts once the component is no longer active.
        const bool Done = PumpUntil([this] { return Ended || (!ErrorCodes.empty() && !Active()); }, ABound);
        // A completion can arrive while the state is still one of the active ones. Waiting for it
        // to leave them lets the caller read results or start the next request on a component at
        // rest.
        PumpUntil([this] { return !Active(); }, std::chrono::seconds(10));
        return Done;
    }
    bool Active() { return TOstrelTestAccess::RunActive(FHttp); }

    int Completes = 0;
    bool Ended = false;
    std::vector<uint32_t> ErrorCodes;

private:
    TOstrel& FHttp;
};

// Takes the text after the first "name: " up to the line's end: "cookie: ostrel=1" followed by a
// line break gives "ostrel=1". A header echoed with no value gives an empty string, which stays
// distinct from "(missing)". With no line break after it, End is npos and substr stops at the end
// of the text.
std::string EchoValue(const std::string& AEcho, const std::string& AName) {
    const std::string Key = AName + ": ";
    const size_t At = AEcho.find(Key);
    if (At == std::string::npos) return "(missing)";
    const size_t End = AEcho.find('\n', At);
    return AEcho.substr(At + Key.size(), End - At - Key.size());
}

/// The cookie lines of a cookie file, its comments and blank lines left out.
std::vector<std::string> CookieLines(const std::string& AFile) {
    std::vector<std::string> Lines;
    size_t Start = 0;
    while (Start < AFile.size()) {
        size_t End = AFile.find('\n', Start);
        // A last line without a line break still counts: its end is the end of the text, and Start
        // then passes the size and ends the loop.
        if (End == std::string::npos) End = AFile.size();
        const std::string Line = AFile.substr(Start, End - Start);
        // In this format a line that starts with "#HttpOnly_" is a cookie with the HttpOnly mark,
        // not a comment, so it has to be kept although it begins with '#'.
        if (!Line.empty() && (Line[0] != '#' || Line.rfind("#HttpOnly_", 0) == 0)) Lines.push_back(Line);
        Start = End + 1;
    }
    return Lines;
}

/// Trust comes from the system store unless a test says otherwise: the test CA is not in it.
class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        PEERS_REQUIRE_NGINX();
        // OpenSSL takes its default trust locations from these two variables. Left set, they could
        // put the test CA among the system's and the "unknown to the system" cases would fail.
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        Nginx = &peers::TNginx::Instance();
    }
    // The components of a test body are destroyed by now, so what they left in the queue is
    // handled here and not in the middle of the next test.
    void TearDown() override { Drain(); }
    peers::TNginx* Nginx = nullptr;
};

// The table crosses the source of trust with the checks that are lifted. It expects 12045 when the
// issuer is refused, 12037 for the date and 12038 for the name. Accepting an unknown issuer must
// leave the name and date checks in force, and lifting those two must not let an unknown issuer
// through.
TEST_F(Trust, AnOwnCaFileAndAnUnknownIssuerWithTheNameAndDateChecksKeptOrLifted) {
    enum TCa { System, Own };
    struct TCase {
        const char* Name;
        TCertKind Kind;
        TCa Ca;
        bool IgnoreUnknownCa;
        TInternetFlags Lifted;
        uint32_t Error;   // 0: the body arrives
    };
    const TCase Cases[] = {
        {"test CA unknown to the system", TCertKind::Valid, System, false, {}, 12045},
        {"test CA from the program's file", TCertKind::Valid, Own, false, {}, 0},
        {"own file, expired", TCertKind::Expired, Own, false, {}, 12037},
        {"own file, wrong name", TCertKind::WrongName, Own, false, {}, 12038},
        {"own file does not vouch for a self-signed one", TCertKind::SelfSigned, Own, false, {}, 12045},
        {"self-signed accepted", TCertKind::SelfSigned, System, true, {}, 0},
        {"unknown issuer accepted", TCertKind::Valid, System, true, {}, 0},
        {"unknown issuer, the name still checked", TCertKind::WrongName, System, true, {}, 12038},
        {"unknown issuer, the name lifted", TCertKind::WrongName, System, true, {ifIgnoreCertCnInvalid}, 0},
        {"unknown issuer, the date still checked", TCertKind::Expired, System, true, {}, 12037},
        {"unknown issuer, the date lifted", TCertKind::Expired, System, true, {ifIgnoreCertDateInvalid}, 0},
        {"not yet valid, the name lifted but not the date", TCertKind::NotYetValid, System, true, {ifIgnoreCertCnInvalid}, 12037},
        {"nothing checked", TCertKind::WrongName, System, true, {ifIgnoreCertCnInvalid, ifIgnoreCertDateInvalid}, 0},
        {"name and date lifted, the issuer still checked", TCertKind::SelfSigned, System, false,
         {ifIgnoreCertCnInvalid, ifIgnoreCertDateInvalid}, 12045},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetRaiseExceptions(false);
        Http.SetURL(Nginx->HttpsUrl(C.Kind, "/static/hello.txt"));
        if (C.Ca == Own) Http.SetCertificateAuthorities(peers::Certificates().CaFile);
        Http.SetIgnoreUnknownCa(C.IgnoreUnknownCa);
        // The lifted checks are added to the flags the component starts with, so the rest of its
        // defaults stay in force. Only the two flags named in the loop are looked at; another one
        // put in a case's Lifted would have no effect until it is added there.
        TInternetFlags Flags = Http.InternetFlags();
        for (TInternetFlag F : {ifIgnoreCertCnInvalid, ifIgnoreCertDateInvalid})
            if (C.Lifted.Contains(F)) Flags.Include(F);
        Http.SetInternetFlags(Flags);
        // This holds for the refused certificates too, because an error also ends a run; the
        // branches below tell the outcomes apart.
        ASSERT_TRUE(Run.StartAndWait());
        if (C.Error == 0) {
            // The message after << is evaluated only when the check fails, and then the list is
            // not empty, so front() has an element to return.
            EXPECT_TRUE(Run.ErrorCodes.empty()) << Run.ErrorCodes.front();
            EXPECT_EQ(200u, Http.StatusCode());
            EXPECT_EQ(peers::NginxHelloBody, Http.Text());
        } else {
            // Comparing the whole list asks for exactly one error with this code, so a second
            // report of the same failure would show.
            EXPECT_EQ(std::vector<uint32_t>{C.Error}, Run.ErrorCodes);
            EXPECT_EQ(0, Run.Completes);
        }
    }
}

// Start itself must fail when the CA file gives no certificate, whether it reports by exception or
// by its result. Both ways have to give the same LastError, one OnError call, and a text that
// names the path and the reason.
TEST_F(Trust, ACaFileThatCannotBeReadFailsStartAndSaysWhy) {
    const std::string Dir = peers::detail::MakeDir("trust-files");
    const std::string Empty = Dir + "/empty.pem", Junk = Dir + "/junk.pem";
    peers::detail::WriteFile(Empty, "");
    // The markers are those of a PEM certificate but the content between them does not decode, so
    // looking for the BEGIN line alone would not be enough to reject this file.
    peers::detail::WriteFile(Junk, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    struct TCase {
        std::string Path;
        const char* Says;
    };
    const TCase Cases[] = {
        {Dir + "/missing.pem", "cannot be read: No such file or directory"},
        {Dir, "cannot be read: Is a directory"},
        {Empty, "holds no PEM certificate"},
        {Junk, "holds no PEM certificate"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Path);
        for (bool Raise : {true, false}) {
            TOstrel Http(nullptr);
            TRun Run(Http);
            Http.SetRaiseExceptions(Raise);
            Http.SetURL(Nginx->HttpsUrl(TCertKind::Valid, "/static/hello.txt"));
            Http.SetCertificateAuthorities(C.Path);
            Http.SetIgnoreUnknownCa(true);   // neither an empty trust nor a relaxed one lets it through
            std::string Message;
            if (Raise) {
                try {
                    Http.Start();
                    ADD_FAILURE() << "Start did not raise";
                } catch (const vcl::Exception& E) {
                    Message = E.Message();
                }
            } else {
                EXPECT_FALSE(Http.Start());
                Message = Http.LastErrorText();
            }
            EXPECT_EQ(transport::ERROR_INTERNET_SECURITY_CHANNEL_ERROR, Http.LastError());
            EXPECT_NE(std::string::npos, Message.find(C.Path)) << Message;
            EXPECT_NE(std::string::npos, Message.find(C.Says)) << Message;
            // Checked before any message is handled: OnError has already fired once by the time
            // Start comes back.
            EXPECT_EQ(std::vector<uint32_t>{transport::ERROR_INTERNET_SECURITY_CHANNEL_ERROR}, Run.ErrorCodes);
            // Gives a completion that was queued by mistake the chance to arrive, so that the zero
            // below means something.
            Drain();
            EXPECT_EQ(0, Run.Completes);
        }
    }
}

TEST(TrustProperties, AreStoredInAFormWhenSet) {
    TOstrel Http(nullptr);
    Http.SetName("Http");
    EXPECT_EQ("", Http.CertificateAuthorities());
    EXPECT_FALSE(Http.IgnoreUnknownCa());
    const std::string Plain = vcl::WriteComponentText(&Http);
    // Properties at their defaults are left out of the stored text; only after both are set do
    // they appear, and reading that text into a second component brings them back.
    EXPECT_EQ(std::string::npos, Plain.find("CertificateAuthorities"));
    EXPECT_EQ(std::string::npos, Plain.find("IgnoreUnknownCa"));
    Http.SetCertificateAuthorities("/etc/ostrel/ca.pem");
    Http.SetIgnoreUnknownCa(true);
    const std::string Text = vcl::WriteComponentText(&Http);
    EXPECT_NE(std::string::npos, Text.find("CertificateAuthorities = '/etc/ostrel/ca.pem'")) << Text;
    EXPECT_NE(std::string::npos, Text.find("IgnoreUnknownCa = True")) << Text;
    TOstrel Copy(nullptr);
    vcl::ReadComponentText(Text, &Copy);
    EXPECT_EQ("/etc/ostrel/ca.pem", Copy.CertificateAuthorities());
    EXPECT_TRUE(Copy.IgnoreUnknownCa());
    // The explicit length keeps the NUL and the 'b' after it; built from the literal alone, the
    // string would end at "/a". The refused call must leave the earlier path in place.
    EXPECT_THROW(Http.SetCertificateAuthorities(std::string("/a\0b", 4)), vcl::Exception);
    EXPECT_EQ("/etc/ostrel/ca.pem", Http.CertificateAuthorities());
}

// ---- Cookies ------------------------------------------------------------------------------------

class Cookies : public ::testing::Test {
protected:
    void SetUp() override {
        PEERS_REQUIRE_NGINX();
        if (!peers::detail::FileExists("/usr/bin/curl")) GTEST_SKIP() << "no curl";
        Nginx = &peers::TNginx::Instance();
        Dir = peers::detail::MakeDir("cookie-files");
    }
    void TearDown() override { Drain(); }
    /// The curl command-line tool, with no configuration file and no proxy.
    std::string Curl(std::vector<std::string> AArgs) {
        // curl honours -q only as its first argument, so AArgs goes after these. --noproxy with *
        // overrides proxy variables in the environment, which could otherwise send the loopback
        // requests elsewhere.
        std::vector<std::string> Argv = {"/usr/bin/curl", "-q", "-s", "--noproxy", "*"};
        Argv.insert(Argv.end(), AArgs.begin(), AArgs.end());
        return peers::detail::RunCapture(Argv);
    }
    /// The cookie header the component's request to /echo carried.
    std::string SentCookie(TOstrel& AHttp) {
        // Changes the component's URL and runs a real request, so the answer reflects what went
        // over the wire and not what Cookies() lists. The checks are EXPECT because ASSERT needs a
        // function that returns void.
        TRun Run(AHttp);
        AHttp.SetURL(Nginx->HttpUrl("/echo"));
        EXPECT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, AHttp.StatusCode());
        return EchoValue(AHttp.Text(), "cookie");
    }
    peers::TNginx* Nginx = nullptr;
    std::string Dir;
};

TEST_F(Cookies, AJarCurlWroteIsSentAndTheStoreIsAFileCurlSends) {
    // curl writes the jar (-c) from a server that sets a cookie; the component loads it.
    const std::string Jar = Dir + "/from-curl.txt";
    Curl({"-o", "/dev/null", "-c", Jar, Nginx->HttpUrl("/cookie/set")});
    const std::string CurlJar = peers::detail::ReadFile(Jar);
    // Stops here if curl stored no cookie; the comparisons below would otherwise blame the
    // component for an empty jar.
    ASSERT_NE(std::string::npos, CurlJar.find("ostrel\t1")) << CurlJar;
    TOstrel Http(nullptr);
    EXPECT_EQ("", Http.Cookies());
    Http.SetCookies(CurlJar);
    EXPECT_NE(std::string::npos, Http.Cookies().find("\tostrel\t1")) << "kept until a session opens";
    EXPECT_EQ("ostrel=1", SentCookie(Http));

    // The component's store, written to a file, is one curl reads (-b) and sends from.
    TOstrel Fresh(nullptr);
    TRun Run(Fresh);
    Fresh.SetURL(Nginx->HttpUrl("/cookie/set"));
    ASSERT_TRUE(Run.StartAndWait());
    const std::string Store = Fresh.Cookies();
    // rfind with position 0 matches only at the very start, so this asks that the store begins
    // with the header line.
    EXPECT_EQ(0u, Store.rfind("# Netscape HTTP Cookie File\n", 0)) << Store;
    const std::string Ours = Dir + "/from-ostrel.txt";
    peers::detail::WriteFile(Ours, Store);
    EXPECT_EQ("ostrel=1", EchoValue(Curl({"-b", Ours, Nginx->HttpUrl("/echo")}), "cookie"));
    // And curl writes back what it read, the same cookie line for line.
    const std::string Again = Dir + "/again.txt";
    Curl({"-o", "/dev/null", "-b", Ours, "-c", Again, Nginx->HttpUrl("/static/hello.txt")});
    // Only cookie lines are compared, as the comments that each program puts in its file may
    // differ. Lines are compared whole, so domain, path, flags and expiry must survive as well as
    // name and value.
    EXPECT_EQ(CookieLines(Store), CookieLines(peers::detail::ReadFile(Again)));
    EXPECT_EQ(CookieLines(CurlJar), CookieLines(Store));
}

TEST_F(Cookies, SettingReplacesTheStoreAndASessionChangeKeepsIt) {
    TOstrel Http(nullptr);
    {
        // This TRun ends with its block, before SentCookie puts its own handlers on the same
        // component.
        TRun Run(Http);
        Http.SetURL(Nginx->HttpUrl("/cookie/set"));
        ASSERT_TRUE(Run.StartAndWait());
    }
    EXPECT_EQ("ostrel=1", SentCookie(Http));
    Http.SetUserAgent("another agent");   // a new session
    EXPECT_EQ("ostrel=1", SentCookie(Http));
    // The seven fields, separated by tabs, are domain, subdomains included, path, secure, expiry,
    // name and value; expiry 0 marks a session cookie. The text also tries a value with a space,
    // line ends of CR LF, and an HttpOnly line, which must be read as a cookie and is listed again
    // below with a plain LF.
    Http.SetCookies("127.0.0.1\tFALSE\t/\tFALSE\t0\tother\tvalue two\r\n#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\thidden\th\r\n");
    const std::string Sent = SentCookie(Http);
    EXPECT_NE(std::string::npos, Sent.find("other=value two")) << Sent;
    EXPECT_NE(std::string::npos, Sent.find("hidden=h")) << Sent;
    EXPECT_EQ(std::string::npos, Sent.find("ostrel")) << "the old store is gone: " << Sent;
    EXPECT_NE(std::string::npos, Http.Cookies().find("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\thidden\th\n"));
    Http.SetCookies("");
    EXPECT_EQ("", Http.Cookies());
    EXPECT_EQ("", SentCookie(Http));
    // An expired cookie is neither sent nor listed, as curl leaves it out of its files.
    Http.SetCookies("127.0.0.1\tFALSE\t/\tFALSE\t1000\told\tgone\n");
    // The expiry of 1000 is in seconds since the start of 1970, so the cookie is long past when it
    // is set.
    EXPECT_EQ("", Http.Cookies());
    EXPECT_EQ("", SentCookie(Http));
    EXPECT_THROW(Http.SetCookies(std::string("a\0b", 3)), vcl::Exception);
}

// The flag must work in both directions, with the stored cookie not sent and the server's not
// taken in. It must not empty the store either: once the flag is excluded, the cookie set at the
// start goes out again.
TEST_F(Cookies, WithNoCookiesNothingIsSentOrStored) {
    TOstrel Http(nullptr);
    Http.SetCookies("127.0.0.1\tFALSE\t/\tFALSE\t0\tkept\tyes\n");
    Http.SetInternetFlags(Http.InternetFlags().Include(ifNoCookies));
    EXPECT_EQ("", SentCookie(Http));
    {
        TRun Run(Http);
        Http.SetURL(Nginx->HttpUrl("/cookie/set"));
        ASSERT_TRUE(Run.StartAndWait());
    }
    EXPECT_EQ(std::string::npos, Http.Cookies().find("ostrel")) << Http.Cookies();
    Http.SetInternetFlags(Http.InternetFlags().Exclude(ifNoCookies));
    EXPECT_EQ("kept=yes", SentCookie(Http));
}

// ---- Request bodies from a file -----------------------------------------------------------------

/// A file of ASize bytes, sparse: zeros but for a few marks, written at AMarks.
struct TSparseFile {
    std::string Path;
    uint64_t Size = 0;
    std::vector<std::pair<uint64_t, std::string>> Marks;
    TSparseFile(const std::string& APath, uint64_t ASize) : Path(APath), Size(ASize) {
        // For 300000 bytes the marks start at 0, 150001 and 299997, and the last one ends exactly
        // at the file's end. The size must be large enough to keep them apart, since Expected adds
        // up each mark as if no other overwrote it; below 3, ASize - 3 would wrap.
        Marks = {{0, "start"}, {ASize / 2 + 1, "middle"}, {ASize - 3, "end"}};
        const int Fd = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(Fd, 0);
        // Growing the file this way writes no data, so a file of several gibibytes is made at once
        // and takes little disk space where the file system supports holes.
        EXPECT_EQ(0, ftruncate(Fd, static_cast<off_t>(ASize)));
        for (const auto& [At, Text] : Marks)
            EXPECT_EQ(static_cast<ssize_t>(Text.size()), pwrite(Fd, Text.data(), Text.size(), static_cast<off_t>(At)));
        close(Fd);
    }
    // The path goes away with this object, so it has to outlive the requests that read the file.
    ~TSparseFile() { unlink(Path.c_str()); }
    /// What Digest gives for this file's content.
    std::string Expected() const {
        // Must use the same formula and text layout as TDigest: each byte adds its offset plus
        // one, times its value. The 's' (115) at offset 0 adds 115 and the 't' (116) at offset 1
        // adds 232. Zeros add nothing, so the marks alone are enough.
        uint64_t Sum = 0;
        uint64_t Size = this->Size;
        for (const auto& [At, Text] : Marks)
            for (size_t I = 0; I < Text.size(); ++I)
                if (At + I < Size) Sum += (At + I + 1) * static_cast<unsigned char>(Text[I]);
        return std::to_string(Size) + " " + std::to_string(Sum);
    }
};

/// The size of a body and a sum that depends on where each byte sits, so that a byte out of place
/// shows. Zeros add nothing: a sparse file's content is checked in the time it takes to skip them.
class TDigest {
public:
    // The result does not depend on how the body is cut into pieces. "ab" in one call gives 1*97 +
    // 2*98 = 293; in two calls the first adds 97, FSize becomes 1, and the second adds (1+0+1)*98
    // = 196, again 293.
    void Add(const char* AData, size_t ALength) {
        size_t I = 0;
        for (; I < ALength; ++I) {
            if (I % 8 == 0) {   // whole words of zeros at once
                while (I + 8 <= ALength) {
                    uint64_t Word;
                    // Copied rather than read through a pointer cast, because AData may start at
                    // an address that is not aligned for a 64-bit word.
                    std::memcpy(&Word, AData + I, 8);
                    if (Word) break;
                    I += 8;
                }
                if (I >= ALength) break;
            }
            // The plus one makes the byte at offset 0 count. The cast keeps bytes from 128 up
            // positive where char is signed, as Expected does.
            if (AData[I]) FSum += (FSize + I + 1) * static_cast<unsigned char>(AData[I]);
        }
        // Advanced only after the loop, which needs FSize to be the offset of this piece's first
        // byte.
        FSize += ALength;
    }
    std::string Text() const { return std::to_string(FSize) + " " + std::to_string(FSum); }

private:
    uint64_t FSize = 0;
    uint64_t FSum = 0;
};

/// A server that reads a PUT or POST body as it comes and answers with its digest.
std::unique_ptr<peers::THttpServer> DigestServer() {
    return std::make_unique<peers::THttpServer>([](httplib::Server& S) {
        auto Handler = [](const httplib::Request& ARequest, httplib::Response& AResponse,
                          const httplib::ContentReader& AReader) {
            TDigest D;
            AReader([&](const char* AData, size_t ALength) {
                D.Add(AData, ALength);
                // Returning true asks httplib for the next piece; false would abandon the body.
                return true;
            });
            AResponse.set_content(ARequest.method + " " + D.Text(), "text/plain");
        };
        S.Put("/digest", Handler);
        S.Post("/digest", Handler);
    });
}

/// A loopback server for one large request: reads the head, then the Content-Length body in
/// large reads as it comes, keeping only its digest, and answers with it. Cheaper per byte than a
/// general server, so that gibibytes pass in seconds.
class TSinkServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back for Url.
    // The thread starts last, when the socket and the port are set.
    TSinkServer() {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof Address;
        if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            listen(FListen, 4) != 0 || getsockname(FListen, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
            throw std::runtime_error("the sink server cannot listen");
        FPort = ntohs(Address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    // The order matters. The flag is set first, then shutdown wakes a waiting poll, and the
    // descriptor is closed only after the join, so the thread never uses a number that has been
    // given to something else. A request still being answered holds up the join.
    ~TSinkServer() {
        FStop = true;
        shutdown(FListen, SHUT_RDWR);
        FThread.join();
        close(FListen);
    }
    std::string Url(const std::string& APath) const { return "http://127.0.0.1:" + std::to_string(FPort) + APath; }

private:
    void Serve() {
        pollfd P{FListen, POLLIN, 0};
        // One connection at a time, for as long as the test runs (each wait is bounded).
        for (int Round = 0; Round < 600 && !FStop; ++Round) {
            // Waits at most 100 ms, so that FStop is noticed soon; 600 idle rounds come to about a
            // minute.
            if (poll(&P, 1, 100) <= 0 || FStop) continue;
            const int Client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (Client < 0) continue;
            // A client that stops sending makes recv fail after 30 seconds, which ends Answer
            // instead of blocking the thread, and with it the destructor's join.
            timeval Limit{30, 0};
            setsockopt(Client, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
            Answer(Client);
            close(Client);
        }
    }
    void Answer(int AClient) {
        std::vector<char> Buffer(1 << 20);
        std::string Head;
        size_t End = std::string::npos;
        ssize_t Got = 0;
        while (End == std::string::npos && Head.size() < 65536 &&
               (Got = recv(AClient, Buffer.data(), 4096, 0)) > 0) {
            Head.append(Buffer.data(), static_cast<size_t>(Got));
            // Searches all of the head so far, as the blank line may be split between two reads.
            End = Head.find("\r\n\r\n");
        }
        if (End == std::string::npos) return;
        const size_t At = Head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so parsing starts at the first digit. The match
        // is case-sensitive, and a head without the field counts as having no body.
        uint64_t Left = At == std::string::npos ? 0 : std::strtoull(Head.c_str() + At + 16, nullptr, 10);
        TDigest D;
        // The read that found the end of the head may already hold the first bytes of the body;
        // they must go into the digest before the rest.
        const std::string Early = Head.substr(End + 4);
        D.Add(Early.data(), Early.size());
        // Limited to Left because the subtraction is unsigned and would wrap if more bytes came
        // than were announced.
        Left -= std::min<uint64_t>(Left, Early.size());
        // If the client closes or stalls early, the loop ends with Left above zero. The answer
        // then carries the smaller size, and the test's comparison fails.
        while (Left > 0 && (Got = recv(AClient, Buffer.data(), std::min<uint64_t>(Left, Buffer.size()), 0)) > 0) {
            D.Add(Buffer.data(), static_cast<size_t>(Got));
            Left -= static_cast<uint64_t>(Got);
        }
        const std::string Body = Head.substr(0, Head.find(' ')) + " " + D.Text();
        const std::string Response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + Body;
        (void)send(AClient, Response.data(), Response.size(), MSG_NOSIGNAL);
    }

    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class BodyFile : public ::testing::Test {
protected:
    void SetUp() override { Dir = peers::detail::MakeDir("body-files"); }
    void TearDown() override { Drain(); }
    std::string Dir;
};

TEST_F(BodyFile, PutAndPostSendTheFileAndNotTheStream) {
    auto Server = DigestServer();
    TSparseFile File(Dir + "/small.bin", 300000);
    // The lower-case verb is there to show that the request goes out as PUT; the digest server
    // puts the method it received in front of its answer.
    for (const char* Verb : {"PUT", "POST", "put"}) {
        SCOPED_TRACE(Verb);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Server->Url("/digest"));
        Http.SetMethod(Verb);
        Http.SetText("the stream, which is not sent");
        Http.SetRequestBodyFile(File.Path);
        EXPECT_EQ(File.Path, Http.RequestBodyFile());
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        const std::string Upper = std::string(Verb) == "put" ? "PUT" : Verb;
        EXPECT_EQ(Upper + " " + File.Expected(), Http.Text());
        EXPECT_GE(Http.BytesSent(), 300000u) << "the whole body went out";
    }
}

TEST_F(BodyFile, AFileThatCannotBeOpenedFailsStartAndSaysWhy) {
    auto Server = DigestServer();
    const std::string Missing = Dir + "/missing.bin";
    const std::string Locked = Dir + "/locked.bin";
    peers::detail::WriteFile(Locked, "secret");
    // With no permission bits the file exists but its owner cannot open it. Root is not held back
    // by them, so that case is added only for other users.
    chmod(Locked.c_str(), 0);
    struct TCase {
        std::string Path;
        uint32_t Error;
        const char* Says;
    };
    std::vector<TCase> Cases = {
        {Missing, transport::ERROR_FILE_NOT_FOUND, "No such file or directory"},
        {Dir, transport::ERROR_INVALID_PARAMETER, "Is a directory"},
        {"/dev/null", transport::ERROR_INVALID_PARAMETER, "not a regular file"},
    };
    if (geteuid() != 0) Cases.push_back({Locked, transport::ERROR_ACCESS_DENIED, "Permission denied"});
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Path);
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetURL(Server->Url("/digest"));
        Http.SetMethod("PUT");
        Http.SetRequestBodyFile(C.Path);
        std::string Message;
        try {
            Http.Start();
            ADD_FAILURE() << "Start did not raise";
        } catch (const vcl::Exception& E) {
            Message = E.Message();
        }
        EXPECT_EQ(C.Error, Http.LastError());
        EXPECT_NE(std::string::npos, Message.find("'" + C.Path + "' cannot be opened")) << Message;
        EXPECT_NE(std::string::npos, Message.find(C.Says)) << Message;
        // The exception's text, without the line break that ends it.
        EXPECT_EQ(Message.substr(0, Message.find_last_not_of("\r\n") + 1), Http.LastErrorText());
        EXPECT_EQ(std::vector<uint32_t>{C.Error}, Run.ErrorCodes);
    }
    EXPECT_THROW(TOstrel(nullptr).SetRequestBodyFile(std::string("/a\0b", 4)), vcl::Exception);
}

TEST_F(BodyFile, AResendAfterAChallengeAndARedirectThatKeepsTheBodySendTheFileFromItsStart) {
    // 70015 bytes with distinct text at both ends, so a resend that began where the first one
    // stopped, or that was cut short, would not compare equal.
    const std::string Content = "file body: " + std::string(70000, 'x') + " end";
    const std::string Path = Dir + "/resend.bin";
    peers::detail::WriteFile(Path, Content);
    using peers::TRawStep;
    struct TCase {
        const char* Name;
        const char* Verb;
        std::string First;   // the first answer; the second is 200
        bool Challenge;
    };
    const std::string Redirect = "Location: /next\r\n";
    const TCase Cases[] = {
        {"PUT challenged", "PUT", peers::HttpResponse(401, "", "WWW-Authenticate: Basic realm=\"r\"\r\n"), true},
        {"POST challenged", "POST", peers::HttpResponse(401, "", "WWW-Authenticate: Basic realm=\"r\"\r\n"), true},
        {"PUT after 307", "PUT", peers::HttpResponse(307, "", Redirect), false},
        {"POST after 307", "POST", peers::HttpResponse(307, "", Redirect), false},
        {"POST after 308", "POST", peers::HttpResponse(308, "", Redirect), false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The script reads a whole request before it sends the first answer, so the file has been
        // read to its end once by the time the component must send it again.
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(C.First), TRawStep::Read(),
                                   TRawStep::Send(peers::HttpResponse(200, "done")), TRawStep::WaitClosed(2000)}});
        TOstrel Http(nullptr);
        TRun Run(Http);
        Http.SetDefaultUi(false);
        Http.SetURL(Server.Url("/first"));
        Http.SetMethod(C.Verb);
        Http.SetRequestBodyFile(Path);
        int Challenges = 0;
        // Credentials are given only here, so the first request goes out without them and the 401
        // is really needed to get the second.
        Http.SetOnNeedAuth([&](vcl::TObject* S) {
            ++Challenges;
            static_cast<TOstrel*>(S)->SetUserName("user");
            static_cast<TOstrel*>(S)->SetPassword("pass");
        });
        ASSERT_TRUE(Run.StartAndWait());
        EXPECT_EQ(200u, Http.StatusCode());
        EXPECT_EQ("done", Http.Text());
        EXPECT_EQ(C.Challenge ? 1 : 0, Challenges);
        ASSERT_TRUE(Server.WaitForRequests(2, std::chrono::seconds(10)));
        const std::vector<peers::TRawRequest> Requests = Server.Requests();
        ASSERT_EQ(2u, Requests.size());
        for (const peers::TRawRequest& R : Requests) {
            EXPECT_EQ(0u, R.Head.rfind(std::string(C.Verb) + " ", 0)) << R.Head;
            EXPECT_EQ(Content, R.Body);
        }
        // After a redirect the second head must start with the same verb and /next, so the check
        // covers the method being kept as well. After a challenge the target must not be /next at
        // all, hence npos.
        EXPECT_EQ(C.Challenge ? std::string::npos : 0u, Requests[1].Head.find(std::string(C.Verb) + " /next "));
        EXPECT_EQ(C.Challenge, Requests[1].Head.find("Authorization: Basic") != std::string::npos);
    }
}

TEST_F(BodyFile, ABodyPastFourGibibytesGoesOutWholeFromASparseFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const uint64_t Size = 96ull << 20;   // the same path, in the time a sanitizer allows
#else
    // 4294967301 bytes: cut to 32 bits the length would be 5. The marks fall on both sides of the
    // limits, with "middle" at 2147483651, past 2 GiB, and "end" at 4294967298, past 4 GiB, so a
    // wrapped offset would change the digest.
    const uint64_t Size = (4ull << 30) + 5;
#endif
    // Declared before the component, so it is destroyed after it and its thread is joined once the
    // client's side is gone.
    TSinkServer Server;
    TSparseFile File(Dir + "/large.bin", Size);
    TOstrel Http(nullptr);
    TRun Run(Http);
    Http.SetURL(Server.Url("/large"));
    Http.SetMethod("PUT");
    Http.SetRequestBodyFile(File.Path);
    // 4 GiB through loopback, read from a sparse file and taken apart by the sink: on a machine
    // busy with other tests that is minutes of work, not a stall.
    ASSERT_TRUE(Run.StartAndWait(std::chrono::seconds(240)));
    EXPECT_TRUE(Run.ErrorCodes.empty());
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ("PUT " + File.Expected(), Http.Text());
}

}  // namespace
