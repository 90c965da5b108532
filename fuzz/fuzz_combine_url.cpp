// InternetCombineUrlA on any base and relative URL (the input split at its first newline), into a
// buffer too small and then into one of the size it asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/transport/wininet.h>

using namespace transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize < 1) return 0;
    const uint8_t Mode = AData[0];
    const std::string Input(reinterpret_cast<const char*>(AData + 1), ASize - 1);
    const size_t Break = Input.find('\n');
    const std::string Base = Input.substr(0, Break);
    const std::string Relative = Break == std::string::npos ? std::string() : Input.substr(Break + 1);
    static const DWORD FlagChoices[] = {0, ICU_NO_ENCODE, ICU_ENCODE_SPACES_ONLY, ICU_DECODE, ICU_NO_META,
                                        ICU_BROWSER_MODE, ICU_NO_ENCODE | ICU_DECODE, ICU_ENCODE_SPACES_ONLY | ICU_NO_META};
    const DWORD Flags = FlagChoices[Mode % (sizeof(FlagChoices) / sizeof(FlagChoices[0]))];

    DWORD Size = (Mode >> 3) + 1u;
    std::vector<char> Small(Size);
    if (InternetCombineUrlA(Base.c_str(), Relative.c_str(), Small.data(), &Size, Flags)) {
        if (Size >= Small.size() || Small[Size] != '\0') __builtin_trap();
        return 0;
    }
    // Too small: Size now holds what it needs (or the call failed for the URLs themselves).
    if (Size == 0 || Size > (1u << 24)) return 0;
    std::vector<char> Buffer(Size);
    DWORD Length = Size;
    if (InternetCombineUrlA(Base.c_str(), Relative.c_str(), Buffer.data(), &Length, Flags)) {
        if (Length >= Buffer.size() || Buffer[Length] != '\0') __builtin_trap();
    }
    return 0;
}
