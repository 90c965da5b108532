// The component palette: pages and classes in registration order, creation by class name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ostrel/vcl/forms.h>

using namespace vcl;

namespace {

// Exercises the component palette through two creatable probe classes and one class without a
// factory. The info functions register each class once, on first use, and hand back the registry's
// record; the tests put those records on pages, then read the pages back or create components by
// class name. The palette is state shared by the whole process, so the fixture empties it around
// each test, while the class records outlive it.
class TPaletteProbe : public TComponent {
public:
    explicit TPaletteProbe(TComponent* AOwner) : TComponent(AOwner) {
        FDesigningInConstructor = ComponentState().Contains(csDesigning);
    }
    bool FDesigningInConstructor = false;
};

class TPaletteOther : public TComponent {
public:
    using TComponent::TComponent;
};

// The record is filed under T's own type, and the reference returned is to the registry's copy. T
// needs a constructor taking an owner even when ACreatable is false, because the factory body is
// compiled either way.
template <typename T>
const TClassInfo& InfoFor(const char* AName, bool ACreatable = true) {
    TClassInfo I;
    I.ClassName = AName;
    I.Parent = &ComponentClassInfo();
    if (ACreatable) I.Create = [](TComponent* AOwner) -> TComponent* { return new T(AOwner); };
    return RegisterClassInfo(typeid(T), std::move(I));
}

const TClassInfo& ProbeInfo() {
    // The static runs the registration once, so later calls return the same record and tests can
    // compare addresses.
    static const TClassInfo& Info = InfoFor<TPaletteProbe>("TPaletteProbe");
    return Info;
}
const TClassInfo& OtherInfo() {
    static const TClassInfo& Info = InfoFor<TPaletteOther>("TPaletteOther");
    return Info;
}
// A class info that can be listed but not created (an abstract base, say).
const TClassInfo& AbstractInfo() {
    struct TAbstract : TComponent {
        using TComponent::TComponent;
    };
    static const TClassInfo& Info = InfoFor<TAbstract>("TPaletteAbstract", false);
    return Info;
}

class Palette : public testing::Test {
protected:
    // Clearing before each test drops pages left by earlier tests; clearing after leaves none for
    // tests outside this fixture.
    void SetUp() override { ClearPalette(); }
    void TearDown() override { ClearPalette(); }
};

using TNames = std::vector<std::string>;

}  // namespace

TEST_F(Palette, PagesAndClassesKeepRegistrationOrder) {
    EXPECT_TRUE(PalettePages().empty());
    RegisterComponents("Samples", {&ProbeInfo()});
    RegisterComponents("Internet", {&OtherInfo()});
    // Samples already holds the probe, so only the abstract class is new and goes behind it,
    // although it comes first in this call.
    RegisterComponents("Samples", {&AbstractInfo(), &ProbeInfo()});
    RegisterComponents("Samples", {&ProbeInfo()});   // a package registering again
    EXPECT_EQ((TNames{"Samples", "Internet"}), PalettePages());
    EXPECT_EQ((TNames{"TPaletteProbe", "TPaletteAbstract"}), PaletteClasses("Samples"));
    EXPECT_EQ((TNames{"TPaletteOther"}), PaletteClasses("Internet"));
    EXPECT_TRUE(PaletteClasses("Standard").empty());
}

TEST_F(Palette, OneClassMayBeOnSeveralPages) {
    RegisterComponents("Samples", {&ProbeInfo()});
    RegisterComponents("Extra", {&ProbeInfo()});
    EXPECT_EQ((TNames{"TPaletteProbe"}), PaletteClasses("Samples"));
    EXPECT_EQ((TNames{"TPaletteProbe"}), PaletteClasses("Extra"));
}

TEST_F(Palette, CreateComponentByClassName) {
    RegisterComponents("Samples", {&ProbeInfo(), &OtherInfo(), &AbstractInfo()});
    TComponent Form(nullptr);
    TComponent* Made = CreateComponent("tpaletteprobe", &Form);
    ASSERT_NE(nullptr, Made);
    EXPECT_NE(nullptr, dynamic_cast<TPaletteProbe*>(Made));
    EXPECT_EQ(&Form, Made->Owner());
    EXPECT_EQ(1, Form.ComponentCount());
    EXPECT_EQ(&ProbeInfo(), &ClassInfoOf(Made));

    EXPECT_EQ(nullptr, CreateComponent("TPaletteMissing", &Form));
    EXPECT_EQ(nullptr, CreateComponent("TPaletteAbstract", &Form)) << "no factory";
    // The two failed creations must not leave a half-made component in the form.
    EXPECT_EQ(1, Form.ComponentCount());
}

TEST_F(Palette, CreatedComponentOfADesignFormIsDesigningInItsConstructor) {
    RegisterComponents("Samples", {&ProbeInfo()});
    TComponent Form(nullptr);
    // This has to precede the creation: the probe samples its state inside its constructor, so a
    // flag set afterwards would go unseen.
    Form.SetDesigning(true);
    auto* Made = static_cast<TPaletteProbe*>(CreateComponent("TPaletteProbe", &Form));
    ASSERT_NE(nullptr, Made);
    EXPECT_TRUE(Made->FDesigningInConstructor);
}

TEST_F(Palette, ClearForgetsEveryRegistration) {
    RegisterComponents("Samples", {&ProbeInfo()});
    ClearPalette();
    EXPECT_TRUE(PalettePages().empty());
    EXPECT_TRUE(PaletteClasses("Samples").empty());
    EXPECT_EQ(nullptr, CreateComponent("TPaletteProbe", nullptr));
    // Only the palette forgets: the class is still known by name.
    EXPECT_EQ(&ProbeInfo(), FindClassInfo("TPaletteProbe"));
}
