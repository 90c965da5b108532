// The form text reader on any text, into a design-mode form (a TComponent) or into a TOstrel; a
// form it accepts is written, and what was written must parse when read back into a fresh
// instance. A setter may still refuse a value on the way back (the URL setters compose and check
// the URL from its parts, and the parts of an odd URL need not compose to a valid one); that is the
// component's judgement, not the text's, so only a refusal naming a line of the text is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include <ostrel/uOstrel.h>

namespace {

vcl::TNotifyEvent Resolve(const std::string& AName) {
    if (AName.empty() || AName[0] == 'X') return {};   // some names are unknown
    return vcl::TNotifyEvent(AName, [](vcl::TObject*) {});
}

// Each instance in a design-mode holder of its own, so that nothing counts itself or opens a
// window, and the names of one run never meet those of another.
struct TInstance {
    explicit TInstance(bool AOstrel) {
        Holder.SetDesigning(true);
        Component = AOstrel ? static_cast<vcl::TComponent*>(new TOstrel(&Holder)) : new vcl::TComponent(&Holder);
    }
    vcl::TComponent Holder{nullptr};
    vcl::TComponent* Component = nullptr;   // owned by Holder
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    uOstrel::Register();   // TOstrel is known by name before the first form names it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize < 1) return 0;
    const bool Ostrel = (AData[0] & 1) != 0;
    const std::string Text(reinterpret_cast<const char*>(AData + 1), ASize - 1);
    TInstance Instance(Ostrel);
    try {
        vcl::ReadComponentText(Text, Instance.Component, Resolve);
    } catch (const vcl::Exception&) {
        return 0;
    }
    const std::string Written = vcl::WriteComponentText(Instance.Component);
    TInstance Again(Ostrel);
    try {
        vcl::ReadComponentText(Written, Again.Component, Resolve);
    } catch (const vcl::Exception& E) {
        if (E.Message().rfind("Line ", 0) == 0) __builtin_trap();   // the writer wrote what the reader cannot parse
        return 0;
    }
    vcl::WriteComponentText(Again.Component);
    return 0;
}
