#pragma once
/// A set of the members of an enumeration with ordinals 0 to N-1; member n is bit n of Value().

#include <cstdint>
#include <initializer_list>

namespace vcl {

/// A set of TEnum's members with ordinals 0 to N-1 (N at most 64), held as bits.
template <typename TEnum, unsigned N>
class TSet {
    static_assert(N <= 64, "a set holds at most 64 members");

public:
    ///@{
    /// The empty set, or the set of the members given.
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<TEnum> AMembers) {
        for (TEnum M : AMembers) Include(M);
    ///@}
    }
    /// The set whose bits are AValue; bits of no member are dropped.
    static constexpr TSet FromValue(uint64_t AValue) {
        TSet S;
        S.FBits = AValue & Mask();
        return S;
    }
    /// Whether AMember is in the set.
    constexpr bool Contains(TEnum AMember) const { return (FBits >> Bit(AMember)) & 1u; }
    /// Adds AMember.
    constexpr TSet& Include(TEnum AMember) {
        FBits |= uint64_t{1} << Bit(AMember);
        return *this;
    }
    /// Takes AMember out.
    constexpr TSet& Exclude(TEnum AMember) {
        FBits &= ~(uint64_t{1} << Bit(AMember));
        return *this;
    }
    /// The bits: member n is bit n.
    constexpr uint64_t Value() const { return FBits; }
    /// Whether no member is in the set.
    constexpr bool Empty() const { return FBits == 0; }
    /// Whether both hold the same members.
    constexpr bool operator==(const TSet&) const = default;
    /// N, the number of members the set can hold.
    static constexpr unsigned Size() { return N; }

private:
    static constexpr unsigned Bit(TEnum AMember) { return static_cast<unsigned>(AMember); }
    static constexpr uint64_t Mask() { return N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1; }
    uint64_t FBits = 0;
};

}  // namespace vcl
