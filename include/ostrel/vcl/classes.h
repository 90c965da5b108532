#pragma once
/// The component framework's core classes: objects, notify events, components with owners,
/// string lists and memory streams.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ostrel/export.h>
#include <ostrel/vcl/set.h>
#include <ostrel/vcl/sysutils.h>

namespace vcl {

/// The root of every framework class. Thread safety: as its derived class says.
class OSTREL_API TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

/// A handler taking only its Sender, with an optional method name used when a form is stored or
/// loaded. Thread safety: a value type; copy it, do not share one instance across threads.
class TNotifyEvent {
public:
    /// The callable a handler holds.
    using TMethod = std::function<void(TObject* Sender)>;

    ///@{
    /// No handler.
    TNotifyEvent() = default;
    TNotifyEvent(std::nullptr_t) {}
    ///@}
    /// A handler without a method name: any callable taking the Sender.
    template <typename F, typename = std::enable_if_t<std::is_invocable_v<F&, TObject*> &&
                                                      !std::is_same_v<std::decay_t<F>, TNotifyEvent>>>
    TNotifyEvent(F AMethod) : FMethod(std::move(AMethod)) {}
    /// A handler with the method name under which a form stores it.
    template <typename F>
    TNotifyEvent(std::string AName, F AMethod) : FMethod(std::move(AMethod)), FName(std::move(AName)) {}

    /// Whether there is a handler.
    explicit operator bool() const { return static_cast<bool>(FMethod); }
    /// Calls the handler; there must be one.
    void operator()(TObject* Sender) const { FMethod(Sender); }
    /// Empty when the handler has no name (it is then not stored with a form).
    const std::string& Name() const { return FName; }

private:
    TMethod FMethod;
    std::string FName;
};

/// What a component is going through: loading or reading from a form, being written, destroyed, designed.
enum TComponentStateItem : unsigned { csLoading, csReading, csWriting, csDestroying, csDesigning };
/// The set of TComponentStateItem that holds for a component.
using TComponentState = TSet<TComponentStateItem, 5>;

/// A component with an owner: an owner deletes the components it owns when it is deleted; a
/// component deleted first leaves its owner's list. A component constructed with a design-mode
/// owner is in design mode before its own constructor body runs.
/// Thread safety: ComponentState() may be read from any thread; everything else on the thread that
/// created the component.
class OSTREL_API TComponent : public TObject {
public:
    /// A component owned by AOwner, or by nobody for nullptr.
    explicit TComponent(TComponent* AOwner);
    /// Deletes the components it owns and leaves its owner's list.
    ~TComponent() override;

    /// The owner, or nullptr.
    TComponent* Owner() const { return FOwner; }
    ///@{
    /// The components it owns, in the order they were created.
    int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
    TComponent* Components(int32_t AIndex) const;
    ///@}

    ///@{
    /// The component's name, unique among its owner's components.
    std::string Name() const { return FName; }
    void SetName(const std::string& AValue);
    ///@}
    ///@{
    /// A number for the program's own use, stored with a form.
    int32_t Tag() const { return FTag; }
    void SetTag(int32_t AValue) { FTag = AValue; }
    ///@}

    /// What the component is going through now.
    TComponentState ComponentState() const {
        return TComponentState::FromValue(FComponentState.load(std::memory_order_acquire));
    }
    /// Puts the component, and the components it owns from then on, in design mode (or out of it).
    void SetDesigning(bool AValue);
    /// Marks the component as being destroyed; a derived destructor calls it as its first step.
    void Destroying();
    /// Marks the component as being loaded from a form (set and cleared by ReadComponentText).
    void SetLoading(bool AValue);

private:
    void SetStateItem(TComponentStateItem AItem, bool AOn);
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    std::string FName;
    int32_t FTag = 0;
    std::atomic<uint64_t> FComponentState{0};   // read by any thread, written by the owner thread
};

/// Lines of text. Text() is every line followed by CR LF; SetText splits at CR LF, LF or CR.
/// Thread safety: none; one thread at a time.
class OSTREL_API TStringList : public TObject {
public:
    /// An empty list.
    TStringList() = default;
    /// Appends S; returns its index.
    int32_t Add(const std::string& S);
    /// Inserts S before the line at AIndex (Count() appends).
    void Insert(int32_t AIndex, const std::string& S);
    /// Removes the line at AIndex.
    void Delete(int32_t AIndex);
    /// Removes every line.
    void Clear();
    /// The number of lines.
    int32_t Count() const { return static_cast<int32_t>(FLines.size()); }
    ///@{
    /// Raises Exception "List index out of bounds (n)" for a bad index.
    const std::string& Strings(int32_t AIndex) const;
    void SetStrings(int32_t AIndex, const std::string& S);
    const std::string& operator[](int32_t AIndex) const { return Strings(AIndex); }
    ///@}
    ///@{
    /// The lines as one text, each followed by CR LF; setting splits at CR LF, LF or CR.
    std::string Text() const;
    void SetText(const std::string& AValue);
    ///@}
    /// Replaces the lines by a copy of the source's lines.
    void Assign(const TStringList* ASource);
    /// The index of the first line equal to S (ASCII case-insensitive, as the framework compares), or -1.
    int32_t IndexOf(const std::string& S) const;

private:
    std::vector<std::string> FLines;
};

/// Where Seek counts from: the start, the position, or the end.
enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

/// A stream of bytes with a position.
class OSTREL_API TStream : public TObject {
public:
    /// Reads up to ACount bytes at the position into ABuffer and moves past them; returns how many.
    virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
    /// Writes ACount bytes from ABuffer at the position and moves past them; returns how many.
    virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
    /// Moves the position to AOffset from AOrigin; returns the new position.
    virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
    /// The number of bytes.
    virtual int64_t Size() const = 0;
    /// Makes the stream ANewSize bytes long.
    virtual void SetSize(int64_t ANewSize) = 0;
    ///@{
    /// The position, counted from the start.
    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t APos) { Seek(APos, TSeekOrigin::soBeginning); }
    ///@}
};

/// Contiguous bytes in memory with a size and a position; writing past the end grows it.
/// Thread safety: none; one thread at a time.
class OSTREL_API TMemoryStream : public TStream {
public:
    ///@{
    /// An empty stream; its memory is freed with it.
    TMemoryStream() = default;
    ~TMemoryStream() override;
    ///@}
    int64_t Read(void* ABuffer, int64_t ACount) override;
    int64_t Write(const void* ABuffer, int64_t ACount) override;
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    int64_t Size() const override { return FSize; }
    void SetSize(int64_t ANewSize) override;
    /// The bytes; valid until the next write or SetSize. nullptr while empty.
    void* Memory() const { return FMemory; }
    /// Frees the bytes: size and position become 0.
    void Clear();
    /// Makes room for exactly ACapacity bytes (never less than the size), so that writes up to it do
    /// not grow the block. Raises Exception when the memory cannot be had.
    void SetCapacity(int64_t ACapacity);
    ///@{
    /// Raise Exception naming the file when it cannot be opened, read or written.
    void LoadFromFile(const std::string& AFileName);
    void SaveToFile(const std::string& AFileName) const;
    ///@}

private:
    void Reserve(int64_t ACapacity);
    char* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FCapacity = 0;
    int64_t FPosition = 0;
};

}  // namespace vcl
