#pragma once
/// Forms as text, the component palette and the application's message loop.

#include <functional>
#include <string>
#include <vector>

#include <ostrel/vcl/classes.h>
#include <ostrel/vcl/typinfo.h>

namespace vcl {

// ---- Forms as text -------------------------------------------------------------------------------

/// Maps a method name found in a form to a handler.
using TMethodResolver = std::function<TNotifyEvent(const std::string& AMethodName)>;

/// Stores a component as text: "object Name: TClass", one "Prop = value" line per stored property
/// in streaming order, "end".
std::string WriteComponentText(TComponent* AInstance);

/// Applies a stored text to an existing instance through its setters, in streaming order. The
/// whole text is parsed before anything is applied; malformed text raises Exception naming the line
/// (and the property, where there is one). An exception raised by a setter passes through.
void ReadComponentText(const std::string& AText, TComponent* AInstance, TMethodResolver AResolve = {});

// ---- The component palette -----------------------------------------------------------------------

/// Registers classes (by their registered class info) on a palette page.
void RegisterComponents(const std::string& APage, std::initializer_list<const TClassInfo*> AClasses);
/// The palette's pages, in the order they were first registered.
std::vector<std::string> PalettePages();
/// The class names on a page, in registration order.
std::vector<std::string> PaletteClasses(const std::string& APage);
/// Creates a class registered on the palette by name; nullptr when there is none of that name.
TComponent* CreateComponent(const std::string& AClassName, TComponent* AOwner);
/// Forgets every palette registration (for a design host that unloads packages, and tests).
void ClearPalette();

// ---- The application -----------------------------------------------------------------------------

/// The main thread's message loop. Thread safety: Terminate may be called from any thread;
/// everything else on the main thread.
class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* AOwner);
    /// Handles messages until Terminate has been called (also before Run began), then clears the
    /// request, so that the loop can run again later.
    void Run();
    void Terminate();
    bool Terminated() const;
    /// Does the transport's due work (its sockets and timers, when it runs on this thread), then
    /// handles every message already waiting, and returns. What is posted or sent meanwhile (also
    /// by the handlers) waits for the next call; MessageFd stays readable for it.
    void ProcessMessages();
    /// Waits for one message and handles it.
    void HandleMessage();
    /// Polls readable while the calling thread has messages waiting, or the transport running on
    /// this thread has work: a program with its own loop polls it and calls ProcessMessages.
    int MessageFd() const;

private:
    std::atomic<bool> FTerminated{false};
    std::atomic<uint32_t> FMainThreadId{0};
};

extern TApplication* Application;

}  // namespace vcl
