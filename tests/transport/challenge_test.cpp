// What an answered challenge costs on the wire, counted by the server: one request per resend,
// on the connection the challenge came on, and a closing connection told as a whole pair.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "peers/apache.h"
#include "peers/raw_server.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TRawStep;

void SetCredentials(HINTERNET AHandle, const char* AUser, const char* APassword) {
    ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_USERNAME, AUser, static_cast<DWORD>(std::strlen(AUser))));
    ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_PASSWORD, APassword, static_cast<DWORD>(std::strlen(APassword))));
}

size_t Connections(const std::vector<peers::TApacheHit>& AHits) {
    std::vector<uint16_t> Ports;
    for (const peers::TApacheHit& Hit : AHits)
        if (std::find(Ports.begin(), Ports.end(), Hit.ClientPort) == Ports.end()) Ports.push_back(Hit.ClientPort);
    return Ports.size();
}

// A browser's give-up cycle: the challenge, three resends with a wrong password, then the right
// one. Each resend is one request that carries the answer, on the connection already open.
TEST(Challenge, EachResendIsOneRequestOnTheSameConnection) {
    PEERS_REQUIRE_APACHE();
    peers::TApache& Apache = peers::TApache::Instance();
    for (const char* Path : {"/basic/hello.txt", "/digest/hello.txt"}) {
        SCOPED_TRACE(Path);
        const size_t From = Apache.Hits().size();
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Apache.HttpPort(), Path);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        ASSERT_EQ(401u, StatusCode(Request.Handle));
        SetCredentials(Request.Handle, peers::ApacheUser, "wrong");
        for (int Resend = 0; Resend < 3; ++Resend) {
            ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
            ASSERT_EQ(401u, StatusCode(Request.Handle));
        }
        SetCredentials(Request.Handle, peers::ApacheUser, peers::ApachePassword);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        ASSERT_EQ(200u, StatusCode(Request.Handle));
        EXPECT_EQ(peers::ApacheHelloBody, ReadAll(Request.Handle, Probe).Body);

        const std::vector<peers::TApacheHit> Hits = Apache.HitsAfter(From, 5);
        std::string Log;
        for (const peers::TApacheHit& Hit : Hits)
            Log += std::to_string(Hit.ClientPort) + " " + Hit.Path + " " + std::to_string(Hit.Status) + (Hit.Authorized ? " auth\n" : "\n");
        ASSERT_EQ(5u, Hits.size()) << Log;
        for (size_t I = 0; I < Hits.size(); ++I) {
            EXPECT_EQ(I == 0 ? 0 : 1, Hits[I].Authorized) << "request " << I;
            EXPECT_EQ(I + 1 == Hits.size() ? 200 : 401, Hits[I].Status) << "request " << I;
        }
        EXPECT_EQ(1u, Connections(Hits));
        EXPECT_EQ(5u, Probe.Count(INTERNET_STATUS_SENDING_REQUEST));
    }
}

// The challenge's body follows its head a moment later, and the program resends as soon as the
// head is in, without reading the body. The rest of a small body is read and dropped so that the
// resend goes on the same connection; a large one is not waited for.
TEST(Challenge, AResendReadsTheRestOfASmallChallengeToKeepItsConnection) {
    const std::string Head = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n";
    const std::string Ok = peers::HttpResponse(200, "ok");
    const std::string Small(3000, 'x'), Large(300 * 1024, 'y');
    struct TCase {
        const char* Name;
        std::string Head;   // the challenge's head, sent at once
        std::string Body;   // its body, sent a moment later
        size_t Connections;
    };
    const TCase Cases[] = {
        {"length", Head + "Content-Length: 3000\r\n\r\n", Small, 1},
        {"chunked", Head + "Transfer-Encoding: chunked\r\n\r\n", peers::ChunkedBody({Small, Small}), 1},
        {"too long to wait for", Head + "Content-Length: " + std::to_string(Large.size()) + "\r\n\r\n", Large, 2},
        {"chunked, too long", Head + "Transfer-Encoding: chunked\r\n\r\n", peers::ChunkedBody({Large}), 2},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The first connection gets the challenge and then, if it is kept, the resend; a second
        // one only the resend.
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(C.Head), TRawStep::Sleep(300), TRawStep::Send(C.Body),
                                   TRawStep::Read(), TRawStep::Send(Ok), TRawStep::WaitClosed(5000)},
                                  {TRawStep::Read(), TRawStep::Send(Ok), TRawStep::WaitClosed(5000)}});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/challenge");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        ASSERT_EQ(401u, StatusCode(Request.Handle));
        SetCredentials(Request.Handle, "alice", "secret");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        EXPECT_EQ("ok", ReadAll(Request.Handle, Probe).Body);
        ASSERT_TRUE(Server.WaitForRequests(2));
        EXPECT_EQ(C.Connections, Server.Connections());
        EXPECT_EQ(C.Connections - 1, Server.Requests()[1].Connection);
        EXPECT_NE(std::string::npos, Server.Requests()[1].Head.find("Authorization: Basic"));
    }
}

// The server answers every request with a challenge and closes the connection. The program
// resends from another thread the moment the closing is told (the status callback returns at once,
// as a component's does), so the resend races the report of the close: statuses 50 and 51 still
// come as a pair for the send that used the connection, or not at all.
TEST(Challenge, AClosingConnectionIsToldAsAPairWhileTheProgramResends) {
    constexpr int Resends = 60;
    const std::string Challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nConnection: close\r\n"
        "Content-Length: 6\r\n\r\ndenied";
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Challenge), TRawStep::Close()}});
    TSession Session;
    DWORD On = 1;
    ASSERT_TRUE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE, &On, sizeof On));
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/closing");
    std::atomic<int> Closings{0};
    std::atomic<int> Resending{0};
    Probe.OnStatus = [&](const TEvent& AEvent) {
        if (AEvent.Status != INTERNET_STATUS_CLOSING_CONNECTION) return;
        // Lets the resender go, and gives it a moment to reach the request while the closing is
        // being told.
        const int Mine = ++Closings;
        for (int Spin = 0; Spin < 200000 && Resending.load() < Mine; ++Spin) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    std::atomic<bool> Stop{false};
    std::thread Resender([&] {
        for (int Sent = 1; Sent <= Resends && !Stop; ++Sent) {
            for (int Wait = 0; Wait < 2000000 && Closings.load() < Sent && !Stop; ++Wait) std::this_thread::yield();
            if (Closings.load() < Sent) break;
            if (Sent == 1) SetCredentials(Request.Handle, "alice", "wrong");
            Resending = Sent;
            if (HttpSendRequestA(Request.Handle, nullptr, 0, nullptr, 0) || platform::GetLastError() != ERROR_IO_PENDING) {
                ADD_FAILURE() << "resend " << Sent << " refused: " << platform::GetLastError();
                break;
            }
        }
    });
    SendPending(Request.Handle);
    EXPECT_TRUE(Probe.WaitFor(INTERNET_STATUS_REQUEST_COMPLETE, Resends + 1, 60s));
    Stop = true;
    Resender.join();
    EXPECT_TRUE(Probe.WaitFor(INTERNET_STATUS_CONNECTION_CLOSED, Probe.Count(INTERNET_STATUS_CLOSING_CONNECTION), 10s));
    ReadAll(Request.Handle, Probe);
    Request.Close();
    // Each 51 follows its own 50, and none is missing.
    int Open = 0, Unpaired = 0;
    for (DWORD Status : Probe.Statuses()) {
        if (Status == INTERNET_STATUS_CLOSING_CONNECTION) Unpaired += Open, Open = 1;
        else if (Status == INTERNET_STATUS_CONNECTION_CLOSED) Unpaired += 1 - Open, Open = 0;
    }
    Unpaired += Open;
    EXPECT_GE(Probe.Count(INTERNET_STATUS_CLOSING_CONNECTION), static_cast<size_t>(Resends));
    EXPECT_EQ(Probe.Count(INTERNET_STATUS_CLOSING_CONNECTION), Probe.Count(INTERNET_STATUS_CONNECTION_CLOSED));
    EXPECT_EQ(0, Unpaired);
}

}  // namespace
}  // namespace transport_test
