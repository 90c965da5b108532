// The component palette: pages of registered classes, filled by the packages' Register
// procedures and listed by a design host, which creates components from it by class name.

#include <mutex>

#include <ostrel/vcl/forms.h>

#include "common/text.h"

namespace vcl {

namespace {

using common::SameTextAscii;
using common::UpperAscii;

struct TPalettePage {
    std::string Name;
    std::vector<const TClassInfo*> Classes;
};

struct TPalette {
    std::mutex FLock;
    std::vector<TPalettePage> FPages;   // guarded by FLock; in first-registration order
};

TPalette& Palette() {
    static TPalette Instance;
    return Instance;
}

}  // namespace

void RegisterComponents(const std::string& APage, std::initializer_list<const TClassInfo*> AClasses) {
    TPalette& P = Palette();
    std::lock_guard<std::mutex> Guard(P.FLock);
    TPalettePage* Page = nullptr;
    for (TPalettePage& Existing : P.FPages)
        if (Existing.Name == APage) Page = &Existing;
    if (Page == nullptr) Page = &P.FPages.emplace_back(TPalettePage{APage, {}});
    for (const TClassInfo* Info : AClasses) {
        if (Info == nullptr) continue;
        bool Known = false;
        // A package loaded twice registers its classes twice: the page keeps one entry each.
        for (const TClassInfo* Existing : Page->Classes)
            if (Existing == Info || SameTextAscii(Existing->ClassName, Info->ClassName)) Known = true;
        if (!Known) Page->Classes.push_back(Info);
    }
}

std::vector<std::string> PalettePages() {
    TPalette& P = Palette();
    std::lock_guard<std::mutex> Guard(P.FLock);
    std::vector<std::string> Result;
    for (const TPalettePage& Page : P.FPages) Result.push_back(Page.Name);
    return Result;
}

std::vector<std::string> PaletteClasses(const std::string& APage) {
    TPalette& P = Palette();
    std::lock_guard<std::mutex> Guard(P.FLock);
    std::vector<std::string> Result;
    for (const TPalettePage& Page : P.FPages) {
        if (Page.Name != APage) continue;
        for (const TClassInfo* Info : Page.Classes) Result.push_back(Info->ClassName);
    }
    return Result;
}

TComponent* CreateComponent(const std::string& AClassName, TComponent* AOwner) {
    const TClassInfo* Found = nullptr;
    {
        TPalette& P = Palette();
        std::lock_guard<std::mutex> Guard(P.FLock);
        for (const TPalettePage& Page : P.FPages) {
            for (const TClassInfo* Info : Page.Classes)
                if (Found == nullptr && SameTextAscii(Info->ClassName, AClassName)) Found = Info;
        }
    }
    // The constructor runs outside the lock: it may well register or look up classes itself.
    if (Found == nullptr || !Found->Create) return nullptr;
    return Found->Create(AOwner);
}

void ClearPalette() {
    TPalette& P = Palette();
    std::lock_guard<std::mutex> Guard(P.FLock);
    P.FPages.clear();
}

}  // namespace vcl
