// The class info registry: streaming order over a class chain, lookups by name and by instance.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <ostrel/vcl/typinfo.h>

using namespace vcl;

namespace {

// Builds a two-level class chain below TComponent and checks what the class info registry reports
// about it. The info functions describe each class once, with its parent, published properties and
// factory, and return the registered record. Tests then compare record addresses, property order
// and defaults, reached by name or by instance. Registration happens on first call, so tests that
// look a class up first call the info function that registers it.
class TInfoBase : public TComponent {
public:
    using TComponent::TComponent;
    int32_t Alpha() const { return FAlpha; }
    void SetAlpha(int32_t AValue) { FAlpha = AValue; }
    int32_t Beta() const { return FBeta; }
    void SetBeta(int32_t AValue) { FBeta = AValue; }

private:
    int32_t FAlpha = 0;
    int32_t FBeta = 0;
};

class TInfoDerived : public TInfoBase {
public:
    using TInfoBase::TInfoBase;
    std::string Gamma() const { return FGamma; }
    void SetGamma(const std::string& AValue) { FGamma = AValue; }

private:
    std::string FGamma;
};

// Registered nowhere: its instances report the nearest info the registry can know, TComponent's.
class TInfoUnregistered : public TInfoBase {
public:
    using TInfoBase::TInfoBase;
};

const TClassInfo& BaseInfo() {
    // The lambda lets the record be filled in and registered within one static initialisation,
    // which the language runs once even when several threads arrive together.
    static const TClassInfo& Info = [] () -> const TClassInfo& {
        TClassInfo I;
        I.ClassName = "TInfoBase";
        I.Parent = &ComponentClassInfo();
        I.Properties.push_back(props::Integer("Alpha", &TInfoBase::Alpha, &TInfoBase::SetAlpha));
        // The default of 1 belongs to the property's description; the field itself starts at 0.
        I.Properties.push_back(props::Integer("Beta", &TInfoBase::Beta, &TInfoBase::SetBeta, int64_t{1}));
        I.Create = [](TComponent* AOwner) { return new TInfoBase(AOwner); };
        return RegisterClassInfo(typeid(TInfoBase), std::move(I));
    }();
    return Info;
}

const TClassInfo& DerivedInfo() {
    static const TClassInfo& Info = [] () -> const TClassInfo& {
        TClassInfo I;
        I.ClassName = "TInfoDerived";
        // Calling BaseInfo here registers the parent first, so registering the derived class
        // brings in the whole chain.
        I.Parent = &BaseInfo();
        I.Properties.push_back(props::String("Gamma", &TInfoDerived::Gamma, &TInfoDerived::SetGamma));
        // Declared again with another default: keeps its place among the ancestor's properties.
        I.Properties.push_back(props::Integer("Beta", &TInfoBase::Beta, &TInfoBase::SetBeta, int64_t{2}));
        I.Create = [](TComponent* AOwner) { return new TInfoDerived(AOwner); };
        return RegisterClassInfo(typeid(TInfoDerived), std::move(I));
    }();
    return Info;
}

std::vector<std::string> NamesOf(const std::vector<const TPropInfo*>& AProps) {
    std::vector<std::string> Names;
    for (const TPropInfo* P : AProps) Names.push_back(P->Name);
    return Names;
}

}  // namespace

TEST(TypInfo, ComponentPublishesNameAndTag) {
    const TClassInfo& Info = ComponentClassInfo();
    EXPECT_EQ("TComponent", Info.ClassName);
    EXPECT_EQ((std::vector<std::string>{"Name", "Tag"}), NamesOf(Info.AllProperties()));
    const TPropInfo* Tag = Info.FindProperty("Tag");
    ASSERT_NE(nullptr, Tag);
    EXPECT_EQ(TPropKind::Integer, Tag->Kind);
    EXPECT_EQ(std::optional<int64_t>(0), Tag->Default);
    EXPECT_EQ(TPropKind::String, Info.FindProperty("Name")->Kind);
    EXPECT_EQ(&Info, FindClassInfo("TComponent"));
}

TEST(TypInfo, AllPropertiesListsAncestorsFirst) {
    EXPECT_EQ((std::vector<std::string>{"Name", "Tag", "Alpha", "Beta"}), NamesOf(BaseInfo().AllProperties()));
    const std::vector<const TPropInfo*> Derived = DerivedInfo().AllProperties();
    EXPECT_EQ((std::vector<std::string>{"Name", "Tag", "Alpha", "Beta", "Gamma"}), NamesOf(Derived));
    // Index 3 is Beta's place after Name, Tag and Alpha; the derived default of 2 replaces the
    // inherited entry without moving it behind Gamma.
    EXPECT_EQ(std::optional<int64_t>(2), Derived[3]->Default) << "the redeclared property wins";
    // The parent's own record keeps its default of 1, so redeclaring a property below does not
    // alter it.
    EXPECT_EQ(std::optional<int64_t>(1), BaseInfo().FindProperty("Beta")->Default);
}

TEST(TypInfo, FindPropertyIgnoresAsciiCase) {
    // The result carries the declared spelling, not the one searched for.
    EXPECT_EQ("Gamma", DerivedInfo().FindProperty("gAMMA")->Name);
    EXPECT_EQ("Tag", DerivedInfo().FindProperty("TAG")->Name);
    EXPECT_EQ(nullptr, DerivedInfo().FindProperty("Delta"));
    EXPECT_EQ(nullptr, BaseInfo().FindProperty("Gamma")) << "a parent does not see its children's";
}

TEST(TypInfo, ClassInfoOfAnInstanceIsItsRegisteredClass) {
    // Without this call the lookups below could run before the classes are registered, as the
    // order in which a comparison's arguments are evaluated is not fixed.
    DerivedInfo();
    TInfoBase Base(nullptr);
    TInfoDerived Derived(nullptr);
    TInfoUnregistered Other(nullptr);
    TComponent Plain(nullptr);
    EXPECT_EQ(&BaseInfo(), &ClassInfoOf(&Base));
    EXPECT_EQ(&DerivedInfo(), &ClassInfoOf(&Derived));
    EXPECT_EQ(&DerivedInfo(), &ClassInfoOf(static_cast<TComponent*>(&Derived))) << "looked up by the dynamic type";
    // The C++ base TInfoBase is registered, yet the answer is TComponent's record: the lookup goes
    // by the exact dynamic type and does not climb through C++ bases.
    EXPECT_EQ(&ComponentClassInfo(), &ClassInfoOf(&Other));
    EXPECT_EQ(&ComponentClassInfo(), &ClassInfoOf(&Plain));
    EXPECT_EQ(&ComponentClassInfo(), &ClassInfoOf(nullptr));
}

TEST(TypInfo, FindClassInfoByNameIgnoresCase) {
    DerivedInfo();
    EXPECT_EQ(&DerivedInfo(), FindClassInfo("tinfoderived"));
    EXPECT_EQ(&BaseInfo(), FindClassInfo("TInfoBase"));
    EXPECT_EQ(nullptr, FindClassInfo("TInfoMissing"));
    // Created without an owner, so the test has to delete it.
    TComponent* Made = FindClassInfo("TInfoDerived")->Create(nullptr);
    EXPECT_NE(nullptr, dynamic_cast<TInfoDerived*>(Made));
    delete Made;
}

TEST(TypInfo, RegisteringAgainKeepsTheRecord) {
    struct TLocal : TComponent {
        using TComponent::TComponent;
    };
    TClassInfo First;
    First.ClassName = "TLocalOne";
    // First and Second share one type key but differ in name. The second registration rewrites the
    // record in place: the address held in A stays valid and shows the new name, and the old name
    // no longer finds anything.
    const TClassInfo& A = RegisterClassInfo(typeid(TLocal), First);
    TClassInfo Second;
    Second.ClassName = "TLocalTwo";
    const TClassInfo& B = RegisterClassInfo(typeid(TLocal), Second);
    EXPECT_EQ(&A, &B);
    EXPECT_EQ("TLocalTwo", A.ClassName);
    EXPECT_EQ(nullptr, FindClassInfo("TLocalOne"));
}

TEST(TypInfo, LookupsFromSeveralThreads) {
    // Registers both classes before the threads start, so that they only contend on lookups.
    DerivedInfo();
    std::vector<std::thread> Threads;
    std::atomic<int> Found{0};
    for (int T = 0; T < 4; ++T) {
        Threads.emplace_back([&] {
            TInfoDerived Probe(nullptr);
            for (int I = 0; I < 200; ++I) {
                // Hits are counted atomically and checked once after the join: 4 threads with 200
                // rounds each give 800, and a single wrong lookup lowers the total.
                if (FindClassInfo("TInfoBase") == &BaseInfo() && &ClassInfoOf(&Probe) == &DerivedInfo()) ++Found;
            }
        });
    }
    for (std::thread& T : Threads) T.join();
    EXPECT_EQ(800, Found.load());
}
