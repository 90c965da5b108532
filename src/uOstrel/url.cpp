// The target held twice: as the URL text and as its parts. Setting the URL parses it; setting a
// part composes the URL again. Both go through the transport's URL operations.
#include <ostrel/uOstrel.h>

#include <ostrel/transport/seam.h>

#include <utility>
#include <vector>

#include "uOstrel/core.h"

namespace uOstrel {

using namespace detail;

namespace {
constexpr transport::DWORD CombinedSize = 2055;
constexpr transport::DWORD HostNameSize = 256, UserNameSize = 128, PasswordSize = 128, UrlPathSize = 2048,
                           ExtraInfoSize = 2048;

// Stores AValue in AField, then runs AStep; when that fails the field gets its old value back and
// the exception goes on. A component that an OnError handler deleted ends the setter quietly.
template <typename F>
void StoreRestoringOnFailure(std::string& AField, std::string AValue, F&& AStep) {
    try {
        std::string Previous = std::exchange(AField, std::move(AValue));
        try {
            AStep();
        } catch (const EComponentGone&) {
            throw;
        } catch (...) {
            AField = std::move(Previous);
            throw;
        }
    } catch (const EComponentGone&) {
    }
}
}  // namespace

bool TOstrel::CombineUrl() {
    std::string Base = (FSSL ? "https://" : "http://") + FHostName;
    if (FPort != 80) Base += ":" + std::to_string(FPort);
    const std::string Relative = FURLPath + FExtraInfo;
    std::vector<char> Buffer(CombinedSize, '\0');
    transport::DWORD Length = CombinedSize;
    const transport::BOOL Ok = transport::Api().InternetCombineUrlA(Base.c_str(), Relative.c_str(), Buffer.data(),
                                                                    &Length, transport::ICU_ENCODE_SPACES_ONLY);
    INetCheck(Ok);
    Buffer.back() = '\0';
    FURL = Buffer.data();
    return Ok != 0;
}

bool TOstrel::CrackUrl() {
    std::vector<char> Host(HostNameSize, '\0'), User(UserNameSize, '\0'), Pass(PasswordSize, '\0'),
        Path(UrlPathSize, '\0'), Extra(ExtraInfoSize, '\0');
    transport::URL_COMPONENTSA Parts{};
    Parts.dwStructSize = sizeof Parts;
    Parts.lpszHostName = Host.data();
    Parts.dwHostNameLength = HostNameSize;
    Parts.lpszUserName = User.data();
    Parts.dwUserNameLength = UserNameSize;
    Parts.lpszPassword = Pass.data();
    Parts.dwPasswordLength = PasswordSize;
    Parts.lpszUrlPath = Path.data();
    Parts.dwUrlPathLength = UrlPathSize;
    Parts.lpszExtraInfo = Extra.data();
    Parts.dwExtraInfoLength = ExtraInfoSize;
    const transport::BOOL Ok = transport::Api().InternetCrackUrlA(
        FURL.c_str(), static_cast<transport::DWORD>(FURL.size()), transport::ICU_ESCAPE, &Parts);
    INetCheck(Ok);
    for (auto* Buffer : {&Host, &User, &Pass, &Path, &Extra}) Buffer->back() = '\0';
    FHostName = Host.data();
    FURLPath = Path.data();
    FExtraInfo = Extra.data();
    switch (Parts.nScheme) {
    case transport::INTERNET_SCHEME_HTTPS:
        // The parsed port is stored before the composition, so that the URL names the port the
        // text gave rather than the one from before.
        FPort = Parts.nPort;
        FSSL = true;   // what SetSSL does, without its guard: a vanished component must unwind us too
        CombineUrl();
        break;
    case transport::INTERNET_SCHEME_HTTP:
        FSSL = false;
        break;
    default:
        throw vcl::Exception("Invalid protocol");
    }
    FPort = Parts.nPort;
    if (Parts.dwUserNameLength > 0) FUserName = User.data();
    if (Parts.dwPasswordLength > 0) FPassword = Pass.data();
    return Ok != 0;
}

void TOstrel::SetURL(const std::string& AValue) {
    StoreRestoringOnFailure(FURL, AValue, [this] { CrackUrl(); });
}

void TOstrel::SetHostName(const std::string& AValue) {
    StoreRestoringOnFailure(FHostName, AValue, [this] { CombineUrl(); });
}

void TOstrel::SetURLPath(const std::string& AValue) {
    StoreRestoringOnFailure(FURLPath, AValue, [this] { CombineUrl(); });
}

void TOstrel::SetExtraInfo(const std::string& AValue) {
    const bool Marked = AValue.empty() || AValue[0] == '#' || AValue[0] == '?';
    StoreRestoringOnFailure(FExtraInfo, Marked ? AValue : "?" + AValue, [this] { CombineUrl(); });
}

void TOstrel::SetPort(int32_t AValue) {
    try {
        FPort = AValue;
        CombineUrl();
    } catch (const EComponentGone&) {
    }
}

void TOstrel::SetSSL(bool AValue) {
    try {
        FSSL = AValue;
        CombineUrl();
    } catch (const EComponentGone&) {
    }
}

}  // namespace uOstrel
