// The target held twice: as the URL text and as its parts. Setting the URL parses it; setting a
// part composes the URL again. Both go through the transport's URL operations.
#include "transport/seam.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "uOstrel/core.h"

namespace uOstrel {

using namespace detail;

namespace {
constexpr transport::DWORD CombinedSize = 2055;
constexpr transport::DWORD HostNameSize = 256, UserNameSize = 128, PasswordSize = 128, UrlPathSize = 2048,
                           ExtraInfoSize = 2048;

transport::BOOL RefusedUrl() {
    platform::SetLastError(transport::ERROR_INTERNET_INVALID_URL);
    return transport::FALSE;
}
}  // namespace

namespace detail {

void TOstrelCore::StoreRestoringOnFailure(std::string& AField, std::string AValue, bool (TOstrelCore::*AStep)()) {
    std::string Previous = std::exchange(AField, std::move(AValue));
    try {
        (this->*AStep)();
    } catch (...) {
        if (!FGone) AField = std::move(Previous);
        throw;
    }
}

bool TOstrelCore::CombineUrl() {
    const char* Scheme = FSSL ? "https://" : "http://";
    const int32_t DefaultPort = FSSL ? transport::INTERNET_DEFAULT_HTTPS_PORT : transport::INTERNET_DEFAULT_HTTP_PORT;
    std::string Base = Scheme;   // appended, not added up, which GCC's -Wrestrict misreads
    Base += FHostName;
    // Only the scheme's own default may be left out: "https://h:80/" names another port than 443.
    if (FPort != DefaultPort) {
        Base += ':';
        Base += std::to_string(FPort);
    }
    // A path that begins with "//" would read as an authority (RFC 3986 §4.2); "/." in front keeps
    // it a path, and the dot segment goes in the combining (§5.2.4).
    std::string Relative = FURLPath.rfind("//", 0) == 0 ? "/." : "";
    Relative += FURLPath;
    Relative += FExtraInfo;
    // The transport reads C strings and would see each only up to a NUL. So it is done here as
    // the transport does with any control byte: refused in the host, escaped in the path and the
    // extra information (where Start refuses it, as a line break there).
    for (size_t At = Relative.find('\0'); At != std::string::npos; At = Relative.find('\0', At + 3))
        Relative.replace(At, 1, "%00");
    std::vector<char> Buffer(CombinedSize, '\0');
    transport::DWORD Length = CombinedSize;
    const transport::BOOL Ok =
        common::HasNul(Base) ? RefusedUrl()
                             : transport::Api().InternetCombineUrlA(Base.c_str(), Relative.c_str(), Buffer.data(),
                                                                    &Length, 0);
    if (INetCheck(Ok) == TOutcome::Abandon) return false;
    Buffer.back() = '\0';
    FURL = Buffer.data();
    return Ok != 0;
}

bool TOstrelCore::CrackUrl() {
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
    if (INetCheck(Ok) == TOutcome::Abandon) return false;
    for (auto* Buffer : {&Host, &User, &Pass, &Path, &Extra}) Buffer->back() = '\0';
    FHostName = Host.data();
    FURLPath = Path.data();
    FExtraInfo = Extra.data();
    switch (Parts.nScheme) {
    case transport::INTERNET_SCHEME_HTTPS:
        // The parsed port is stored before the composition, so that the URL names the port the
        // text gave rather than the one from before.
        FPort = Parts.nPort;
        FSSL = true;
        if (!CombineUrl()) return false;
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

}  // namespace detail

void TOstrel::SetURL(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->StoreRestoringOnFailure(Core->FURL, AValue, &TOstrelCore::CrackUrl);
}

void TOstrel::SetHostName(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->StoreRestoringOnFailure(Core->FHostName, AValue, &TOstrelCore::CombineUrl);
}

void TOstrel::SetURLPath(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->StoreRestoringOnFailure(Core->FURLPath, AValue, &TOstrelCore::CombineUrl);
}

void TOstrel::SetExtraInfo(const std::string& AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    const bool Marked = AValue.empty() || AValue[0] == '#' || AValue[0] == '?';
    Core->StoreRestoringOnFailure(Core->FExtraInfo, Marked ? AValue : "?" + AValue, &TOstrelCore::CombineUrl);
}

void TOstrel::SetPort(int32_t AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->FPort = AValue;
    Core->CombineUrl();
}

void TOstrel::SetSSL(bool AValue) {
    const std::shared_ptr<TOstrelCore> Core = FCore;
    Core->FSSL = AValue;
    Core->CombineUrl();
}

}  // namespace uOstrel
