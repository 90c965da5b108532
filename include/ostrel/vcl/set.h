#pragma once
/// A set of the members of an enumeration with ordinals 0 to N-1; member n is bit n of Value().

#include <cstdint>
#include <initializer_list>

namespace vcl {

template <typename TEnum, unsigned N>
class TSet {
    static_assert(N <= 64, "a set holds at most 64 members");

public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<TEnum> AMembers) {
        for (TEnum M : AMembers) Include(M);
    }
    static constexpr TSet FromValue(uint64_t AValue) {
        TSet S;
        S.FBits = AValue & Mask();
        return S;
    }
    constexpr bool Contains(TEnum AMember) const { return (FBits >> Bit(AMember)) & 1u; }
    constexpr TSet& Include(TEnum AMember) {
        FBits |= uint64_t{1} << Bit(AMember);
        return *this;
    }
    constexpr TSet& Exclude(TEnum AMember) {
        FBits &= ~(uint64_t{1} << Bit(AMember));
        return *this;
    }
    constexpr uint64_t Value() const { return FBits; }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr bool operator==(const TSet&) const = default;
    static constexpr unsigned Size() { return N; }

private:
    static constexpr unsigned Bit(TEnum AMember) { return static_cast<unsigned>(AMember); }
    static constexpr uint64_t Mask() { return N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1; }
    uint64_t FBits = 0;
};

}  // namespace vcl
