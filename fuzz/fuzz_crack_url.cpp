// InternetCrackUrlA on any bytes: into buffers of every size asked for, and as pointers into the
// URL. Whatever it returns, it writes only inside the buffers and lengths it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ostrel/transport/wininet.h>

using namespace transport;

namespace {

void CheckPart(const char* APart, DWORD ALength, const std::string& AUrl) {
    if (APart == nullptr) return;
    // A pointer part lies inside the URL given.
    if (APart < AUrl.data() || APart + ALength > AUrl.data() + AUrl.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize < 2) return 0;
    const uint8_t Mode = AData[0];
    const std::string Url(reinterpret_cast<const char*>(AData + 1), ASize - 1);
    const DWORD Flags = (Mode & 1) ? ICU_ESCAPE : 0;
    const DWORD Length = (Mode & 2) ? 0 : static_cast<DWORD>(Url.size());   // 0: up to the first zero

    // Into buffers: the size of each is taken from the mode byte, so that short ones are tried.
    const DWORD BufferSize = (Mode >> 2) == 0 ? 1 : static_cast<DWORD>(Mode >> 2) * 8;
    std::vector<char> Scheme(BufferSize), Host(BufferSize), User(BufferSize), Password(BufferSize), Path(BufferSize),
        Extra(BufferSize);
    URL_COMPONENTSA Parts{};
    Parts.dwStructSize = sizeof(Parts);
    Parts.lpszScheme = Scheme.data();
    Parts.dwSchemeLength = BufferSize;
    Parts.lpszHostName = Host.data();
    Parts.dwHostNameLength = BufferSize;
    Parts.lpszUserName = User.data();
    Parts.dwUserNameLength = BufferSize;
    Parts.lpszPassword = Password.data();
    Parts.dwPasswordLength = BufferSize;
    Parts.lpszUrlPath = Path.data();
    Parts.dwUrlPathLength = BufferSize;
    Parts.lpszExtraInfo = Extra.data();
    Parts.dwExtraInfoLength = BufferSize;
    if (InternetCrackUrlA(Url.c_str(), Length, Flags, &Parts)) {
        for (DWORD Written : {Parts.dwSchemeLength, Parts.dwHostNameLength, Parts.dwUserNameLength,
                              Parts.dwPasswordLength, Parts.dwUrlPathLength, Parts.dwExtraInfoLength})
            if (Written >= BufferSize) __builtin_trap();   // the zero must have fitted too
    }

    // As pointers into the URL.
    URL_COMPONENTSA Pointers{};
    Pointers.dwStructSize = sizeof(Pointers);
    Pointers.dwSchemeLength = Pointers.dwHostNameLength = Pointers.dwUserNameLength = 1;
    Pointers.dwPasswordLength = Pointers.dwUrlPathLength = Pointers.dwExtraInfoLength = 1;
    if (InternetCrackUrlA(Url.c_str(), Length, 0, &Pointers)) {
        CheckPart(Pointers.lpszScheme, Pointers.dwSchemeLength, Url);
        CheckPart(Pointers.lpszHostName, Pointers.dwHostNameLength, Url);
        CheckPart(Pointers.lpszUserName, Pointers.dwUserNameLength, Url);
        CheckPart(Pointers.lpszPassword, Pointers.dwPasswordLength, Url);
        CheckPart(Pointers.lpszUrlPath, Pointers.dwUrlPathLength, Url);
        CheckPart(Pointers.lpszExtraInfo, Pointers.dwExtraInfoLength, Url);
    }
    return 0;
}
