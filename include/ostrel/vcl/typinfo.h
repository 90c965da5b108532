#pragma once
/// Published properties: a table per class of name, kind, declared default, reader, writer and
/// stored rule, in streaming order, from which forms are written and read. Classes are registered
/// by name with a factory, so that a form (or the palette) can create them.
///
/// Thread safety: registration happens on one thread before use; lookups are read-only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <ostrel/export.h>
#include <ostrel/vcl/classes.h>

namespace vcl {

/// The kinds of published property, and which accessors of TPropInfo each uses.
enum class TPropKind { Integer, Boolean, String, Set, StringList, Event };

/// One published property. The accessors take the instance as a TComponent* of the class the
/// property belongs to.
struct TPropInfo {
    std::string Name;   ///< The property's name as a form stores it.
    TPropKind Kind = TPropKind::Integer;   ///< Its kind.
    /// The declared default of an ordinal or set property; the value is left out when it equals it.
    std::optional<int64_t> Default;
    /// The names of the set's members, by ordinal (Set only).
    std::vector<std::string> SetMembers;
    /// False: never written (the value read from a form is still applied).
    bool Stored = true;

    std::function<int64_t(TComponent*)> GetOrdinal;   ///< Reads an ordinal: Integer, Boolean (0/1), Set (bits)
    std::function<void(TComponent*, int64_t)> SetOrdinal;   ///< Writes an ordinal.
    std::function<std::string(TComponent*)> GetString;   ///< Reads a text: String
    std::function<void(TComponent*, const std::string&)> SetString;   ///< Writes a text.
    std::function<const TStringList*(TComponent*)> GetList;   ///< Reads a list: StringList
    std::function<void(TComponent*, const TStringList*)> SetList;   ///< Copies into the list.
    std::function<TNotifyEvent(TComponent*)> GetEvent;   ///< Reads a handler: Event
    std::function<void(TComponent*, const TNotifyEvent&)> SetEvent;   ///< Sets the handler.
    /// What the form writer stores for this property, when it differs from the value read
    /// (String only); by default GetString.
    std::function<std::string(TComponent*)> GetStoredString;
};

/// A class's published interface: its name, its parent, its own properties (the parent's come
/// first in streaming order) and how to create an instance.
struct OSTREL_API TClassInfo {
    std::string ClassName;   ///< The class's name, as a form names it.
    const TClassInfo* Parent = nullptr;   ///< The parent class's table; nullptr for TComponent's.
    std::vector<TPropInfo> Properties;   ///< Its own published properties, in streaming order.
    std::function<TComponent*(TComponent* AOwner)> Create;   ///< Creates an instance owned by AOwner.

    /// Every property in streaming order: the ancestors' first.
    std::vector<const TPropInfo*> AllProperties() const;
    /// The property named AName (ASCII case-insensitive) among AllProperties, or nullptr.
    const TPropInfo* FindProperty(const std::string& AName) const;
};

/// TComponent's own table: Name and Tag.
OSTREL_API const TClassInfo& ComponentClassInfo();

/// Registers the class info for the C++ type of instances; returns the stored record.
OSTREL_API const TClassInfo& RegisterClassInfo(std::type_index AType, TClassInfo AInfo);
/// The registered class of an instance (its most derived registered type), or TComponent's.
OSTREL_API const TClassInfo& ClassInfoOf(const TComponent* AInstance);
/// The registered class of that name (ASCII case-insensitive), or nullptr.
OSTREL_API const TClassInfo* FindClassInfo(const std::string& AClassName);

// Builders for the usual accessor shapes: a const reader and a setter of the class T.
namespace props {

template <typename T, typename V>
TPropInfo Integer(std::string AName, V (T::*AGet)() const, void (T::*ASet)(V), std::optional<int64_t> ADefault = {}) {
    TPropInfo P;
    P.Name = std::move(AName);
    P.Kind = TPropKind::Integer;
    P.Default = ADefault;
    P.GetOrdinal = [AGet](TComponent* C) { return static_cast<int64_t>((static_cast<T*>(C)->*AGet)()); };
    P.SetOrdinal = [ASet](TComponent* C, int64_t V2) { (static_cast<T*>(C)->*ASet)(static_cast<V>(V2)); };
    return P;
}

template <typename T>
TPropInfo Boolean(std::string AName, bool (T::*AGet)() const, void (T::*ASet)(bool), std::optional<bool> ADefault = {}) {
    TPropInfo P;
    P.Name = std::move(AName);
    P.Kind = TPropKind::Boolean;
    if (ADefault) P.Default = *ADefault ? 1 : 0;
    P.GetOrdinal = [AGet](TComponent* C) { return (static_cast<T*>(C)->*AGet)() ? 1 : 0; };
    P.SetOrdinal = [ASet](TComponent* C, int64_t V) { (static_cast<T*>(C)->*ASet)(V != 0); };
    return P;
}

template <typename T, typename S>
TPropInfo String(std::string AName, S (T::*AGet)() const, void (T::*ASet)(const std::string&), bool AStored = true) {
    TPropInfo P;
    P.Name = std::move(AName);
    P.Kind = TPropKind::String;
    P.Stored = AStored;
    P.GetString = [AGet](TComponent* C) { return std::string((static_cast<T*>(C)->*AGet)()); };
    P.SetString = [ASet](TComponent* C, const std::string& V) { (static_cast<T*>(C)->*ASet)(V); };
    return P;
}

template <typename T, typename TSetType>
TPropInfo Set(std::string AName, TSetType (T::*AGet)() const, void (T::*ASet)(TSetType),
              std::vector<std::string> AMembers, std::optional<int64_t> ADefault = {}) {
    TPropInfo P;
    P.Name = std::move(AName);
    P.Kind = TPropKind::Set;
    P.Default = ADefault;
    P.SetMembers = std::move(AMembers);
    P.GetOrdinal = [AGet](TComponent* C) { return static_cast<int64_t>((static_cast<T*>(C)->*AGet)().Value()); };
    P.SetOrdinal = [ASet](TComponent* C, int64_t V) {
        (static_cast<T*>(C)->*ASet)(TSetType::FromValue(static_cast<uint64_t>(V)));
    };
    return P;
}

template <typename T, typename L>
TPropInfo List(std::string AName, L (T::*AGet)() const, void (T::*ASet)(const TStringList*)) {
    TPropInfo P;
    P.Name = std::move(AName);
    P.Kind = TPropKind::StringList;
    P.GetList = [AGet](TComponent* C) -> const TStringList* { return (static_cast<T*>(C)->*AGet)(); };
    P.SetList = [ASet](TComponent* C, const TStringList* V) { (static_cast<T*>(C)->*ASet)(V); };
    return P;
}

template <typename T>
TPropInfo Event(std::string AName, TNotifyEvent (T::*AGet)() const, void (T::*ASet)(TNotifyEvent)) {
    TPropInfo P;
    P.Name = std::move(AName);
    P.Kind = TPropKind::Event;
    P.GetEvent = [AGet](TComponent* C) { return (static_cast<T*>(C)->*AGet)(); };
    P.SetEvent = [ASet](TComponent* C, const TNotifyEvent& V) { (static_cast<T*>(C)->*ASet)(V); };
    return P;
}

}  // namespace props

}  // namespace vcl
