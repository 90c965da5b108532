#pragma once
/// Forms as text, the component palette and the application's message loop.

#include <functional>
#include <string>
#include <vector>

#include <ostrel/export.h>
#include <ostrel/vcl/classes.h>
#include <ostrel/vcl/typinfo.h>

namespace vcl {

// ---- Forms as text -------------------------------------------------------------------------------

/// Maps a method name found in a form to a handler.
using TMethodResolver = std::function<TNotifyEvent(const std::string& AMethodName)>;

/// Stores a component as text: "object Name: TClass", one "Prop = value" line per stored property
/// in streaming order, "end".
OSTREL_API std::string WriteComponentText(TComponent* AInstance);

/// Applies a stored text to an existing instance through its setters, in streaming order. The
/// whole text is parsed before anything is applied; malformed text raises Exception naming the line
/// (and the property, where there is one). An exception raised by a setter passes through.
OSTREL_API void ReadComponentText(const std::string& AText, TComponent* AInstance, TMethodResolver AResolve = {});

// ---- The component palette -----------------------------------------------------------------------

/// Registers classes (by their registered class info) on a palette page.
OSTREL_API void RegisterComponents(const std::string& APage, std::initializer_list<const TClassInfo*> AClasses);
/// The palette's pages, in the order they were first registered.
OSTREL_API std::vector<std::string> PalettePages();
/// The class names on a page, in registration order.
OSTREL_API std::vector<std::string> PaletteClasses(const std::string& APage);
/// Creates a class registered on the palette by name; nullptr when there is none of that name.
OSTREL_API TComponent* CreateComponent(const std::string& AClassName, TComponent* AOwner);
/// Forgets every palette registration (for a design host that unloads packages, and tests).
OSTREL_API void ClearPalette();

// ---- The application -----------------------------------------------------------------------------

/// The main thread's message loop. Thread safety: Terminate may be called from any thread;
/// everything else on the main thread.
class OSTREL_API TApplication : public TComponent {
public:
    /// The application object; the library creates the one vcl::Application.
    explicit TApplication(TComponent* AOwner);
    /// Handles messages until Terminate has been called (also before Run began), then clears the
    /// request, so that the loop can run again later.
    void Run();
    /// Asks Run to return once the message at hand is handled.
    void Terminate();
    /// Whether Terminate has been called and Run has not yet returned for it.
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

/// The application: its Run, ProcessMessages and MessageFd drive the main thread's messages.
extern OSTREL_API TApplication* Application;

}  // namespace vcl
