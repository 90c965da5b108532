// The class info registry: published property tables by C++ type and by class name.
//
// Records are registered at static initialisation or program start, from any translation unit,
// so the registry is a function-local static (constructed on first use, whatever the order of
// initialisation) and each record lives in its own allocation: the reference handed out stays
// valid for the program's life. A mutex guards the maps all the same, since a design host may
// load a package on another thread.

#include <map>
#include <memory>
#include <mutex>

#include <ostrel/vcl/typinfo.h>

#include "common/text.h"

namespace vcl {

namespace {

using common::SameTextAscii;
using common::UpperAscii;

struct TRegistry {
    std::mutex FLock;
    std::map<std::type_index, std::unique_ptr<TClassInfo>> FByType;   // guarded by FLock
};

TRegistry& Registry() {
    static TRegistry Instance;
    return Instance;
}

void CollectProperties(const TClassInfo* AInfo, std::vector<const TPropInfo*>& AOut) {
    if (AInfo == nullptr) return;
    CollectProperties(AInfo->Parent, AOut);
    for (const TPropInfo& Prop : AInfo->Properties) {
        // A class may declare an inherited property again (to give it another default): it then
        // takes the ancestor's place in streaming order.
        bool Replaced = false;
        for (const TPropInfo*& Existing : AOut) {
            if (SameTextAscii(Existing->Name, Prop.Name)) {
                Existing = &Prop;
                Replaced = true;
                break;
            }
        }
        if (!Replaced) AOut.push_back(&Prop);
    }
}

}  // namespace

std::vector<const TPropInfo*> TClassInfo::AllProperties() const {
    std::vector<const TPropInfo*> Result;
    CollectProperties(this, Result);
    return Result;
}

const TPropInfo* TClassInfo::FindProperty(const std::string& AName) const {
    for (const TPropInfo* Prop : AllProperties())
        if (SameTextAscii(Prop->Name, AName)) return Prop;
    return nullptr;
}

const TClassInfo& ComponentClassInfo() {
    static const TClassInfo& Info = [] () -> const TClassInfo& {
        TClassInfo Component;
        Component.ClassName = "TComponent";
        Component.Properties.push_back(props::String("Name", &TComponent::Name, &TComponent::SetName));
        Component.Properties.push_back(props::Integer("Tag", &TComponent::Tag, &TComponent::SetTag, int64_t{0}));
        Component.Create = [](TComponent* AOwner) { return new TComponent(AOwner); };
        return RegisterClassInfo(typeid(TComponent), std::move(Component));
    }();
    return Info;
}

const TClassInfo& RegisterClassInfo(std::type_index AType, TClassInfo AInfo) {
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.FLock);
    std::unique_ptr<TClassInfo>& Slot = R.FByType[AType];
    if (Slot)
        *Slot = std::move(AInfo);   // registered again: same record, so earlier references stay valid
    else
        Slot = std::make_unique<TClassInfo>(std::move(AInfo));
    return *Slot;
}

const TClassInfo& ClassInfoOf(const TComponent* AInstance) {
    const TClassInfo& Fallback = ComponentClassInfo();
    if (AInstance == nullptr) return Fallback;
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.FLock);
    auto It = R.FByType.find(std::type_index(typeid(*AInstance)));
    return It != R.FByType.end() ? *It->second : Fallback;
}

const TClassInfo* FindClassInfo(const std::string& AClassName) {
    ComponentClassInfo();   // TComponent is always known by name
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.FLock);
    for (const auto& [Type, Info] : R.FByType)
        if (SameTextAscii(Info->ClassName, AClassName)) return Info.get();
    return nullptr;
}

}  // namespace vcl
