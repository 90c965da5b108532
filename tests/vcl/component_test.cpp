// TComponent: the owner tree and its deletion order, design mode reaching a derived constructor,
// the state flags seen from another thread, and component names.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <ostrel/vcl/classes.h>

using namespace vcl;

namespace {

// Writes its label into a shared log when its destructor runs, and remembers what the component
// and its owner looked like at that moment.
class TTracked : public TComponent {
public:
    TTracked(TComponent* AOwner, std::string ALabel, std::vector<std::string>* ALog)
        : TComponent(AOwner), FLabel(std::move(ALabel)), FLog(ALog), FFirstOwner(AOwner) {}
    ~TTracked() override {
        FLog->push_back(FLabel);
        if (FOwnerStateSeen) *FOwnerStateSeen = FFirstOwner ? FFirstOwner->ComponentState() : TComponentState{};
        if (FOwnStateSeen) *FOwnStateSeen = ComponentState();
    }
    TComponentState* FOwnerStateSeen = nullptr;
    TComponentState* FOwnStateSeen = nullptr;

private:
    std::string FLabel;
    std::vector<std::string>* FLog;
    TComponent* FFirstOwner;
};

// Records, from inside its own constructor body, whether it was already in design mode.
class TDesignProbe : public TComponent {
public:
    explicit TDesignProbe(TComponent* AOwner) : TComponent(AOwner) {
        FDesigningInConstructor = ComponentState().Contains(csDesigning);
    }
    bool FDesigningInConstructor = false;
};

// Calls Destroying first, as a component with a worker does, and checks it took effect at once.
class TEarlyDestroying : public TComponent {
public:
    TEarlyDestroying(TComponent* AOwner, bool* AMarked) : TComponent(AOwner), FMarked(AMarked) {}
    ~TEarlyDestroying() override {
        Destroying();
        *FMarked = ComponentState().Contains(csDestroying);
    }

private:
    bool* FMarked;
};

}  // namespace

TEST(Component, OwnerDeletesItsComponentsLastFirst) {
    std::vector<std::string> Log;
    auto* Owner = new TTracked(nullptr, "owner", &Log);
    new TTracked(Owner, "a", &Log);
    new TTracked(Owner, "b", &Log);
    new TTracked(Owner, "c", &Log);
    ASSERT_EQ(3, Owner->ComponentCount());
    delete Owner;
    // The owner's own destructor body runs first; the base then deletes what it owns.
    EXPECT_EQ((std::vector<std::string>{"owner", "c", "b", "a"}), Log);
}

TEST(Component, ComponentDeletedFirstLeavesItsOwnersList) {
    std::vector<std::string> Log;
    auto* Owner = new TTracked(nullptr, "owner", &Log);
    auto* A = new TTracked(Owner, "a", &Log);
    auto* B = new TTracked(Owner, "b", &Log);
    auto* C = new TTracked(Owner, "c", &Log);
    delete B;
    ASSERT_EQ(2, Owner->ComponentCount());
    EXPECT_EQ(A, Owner->Components(0));
    EXPECT_EQ(C, Owner->Components(1));
    EXPECT_EQ(Owner, A->Owner());
    delete A;
    ASSERT_EQ(1, Owner->ComponentCount());
    EXPECT_EQ(C, Owner->Components(0));
    delete Owner;   // must not touch a or b again (the sanitizer build catches a second delete)
    EXPECT_EQ((std::vector<std::string>{"b", "a", "owner", "c"}), Log);
}

TEST(Component, NestedOwnersDeleteTheWholeTree) {
    std::vector<std::string> Log;
    auto* Root = new TTracked(nullptr, "root", &Log);
    auto* Mid = new TTracked(Root, "mid", &Log);
    new TTracked(Mid, "leaf1", &Log);
    new TTracked(Mid, "leaf2", &Log);
    new TTracked(Root, "side", &Log);
    EXPECT_EQ(2, Root->ComponentCount());
    EXPECT_EQ(2, Mid->ComponentCount());
    delete Root;
    EXPECT_EQ((std::vector<std::string>{"root", "side", "mid", "leaf2", "leaf1"}), Log);
}

TEST(Component, DeletingAMiddleOwnerTakesItsSubtreeOutOfTheTree) {
    std::vector<std::string> Log;
    auto* Root = new TTracked(nullptr, "root", &Log);
    auto* Mid = new TTracked(Root, "mid", &Log);
    new TTracked(Mid, "leaf", &Log);
    delete Mid;
    EXPECT_EQ(0, Root->ComponentCount());
    EXPECT_EQ((std::vector<std::string>{"mid", "leaf"}), Log);
    delete Root;
    EXPECT_EQ(3u, Log.size());
}

TEST(Component, OwnedComponentsAreMarkedDestroyingWithTheirOwner) {
    std::vector<std::string> Log;
    TComponentState OwnerSeen, ChildSeen;
    auto* Owner = new TTracked(nullptr, "owner", &Log);
    auto* Child = new TTracked(Owner, "child", &Log);
    Child->FOwnerStateSeen = &OwnerSeen;
    Child->FOwnStateSeen = &ChildSeen;
    EXPECT_FALSE(Child->ComponentState().Contains(csDestroying));
    delete Owner;
    // TTracked never calls Destroying: the base destructor marked the owner, and the owner its child.
    EXPECT_TRUE(OwnerSeen.Contains(csDestroying));
    EXPECT_TRUE(ChildSeen.Contains(csDestroying));
}

TEST(Component, DestroyingMarksAtOnceAndMayBeCalledAgain) {
    bool Marked = false;
    delete new TEarlyDestroying(nullptr, &Marked);
    EXPECT_TRUE(Marked);

    TComponent Plain(nullptr);
    Plain.Destroying();
    Plain.Destroying();
    EXPECT_TRUE(Plain.ComponentState().Contains(csDestroying));
    EXPECT_FALSE(Plain.ComponentState().Contains(csDesigning));
}

TEST(Component, DesignModeIsInEffectInsideTheDerivedConstructor) {
    TComponent Form(nullptr);
    auto* Before = new TDesignProbe(&Form);
    EXPECT_FALSE(Before->FDesigningInConstructor);

    Form.SetDesigning(true);
    EXPECT_TRUE(Before->ComponentState().Contains(csDesigning)) << "owned before SetDesigning";
    auto* After = new TDesignProbe(&Form);
    EXPECT_TRUE(After->FDesigningInConstructor);
    // Owned from then on, at any depth.
    auto* Grandchild = new TDesignProbe(After);
    EXPECT_TRUE(Grandchild->FDesigningInConstructor);

    auto* Outside = new TDesignProbe(nullptr);
    EXPECT_FALSE(Outside->FDesigningInConstructor);
    delete Outside;

    Form.SetDesigning(false);
    EXPECT_FALSE(After->ComponentState().Contains(csDesigning));
    EXPECT_FALSE(Grandchild->ComponentState().Contains(csDesigning));
    EXPECT_FALSE((new TDesignProbe(&Form))->FDesigningInConstructor);
}

TEST(Component, LoadingFlagIsSetAndCleared) {
    TComponent C(nullptr);
    C.SetLoading(true);
    EXPECT_TRUE(C.ComponentState().Contains(csLoading));
    C.SetDesigning(true);
    C.SetLoading(false);
    EXPECT_FALSE(C.ComponentState().Contains(csLoading));
    EXPECT_TRUE(C.ComponentState().Contains(csDesigning)) << "other flags stay";
}

TEST(Component, StateIsReadableFromAnotherThread) {
    TComponent C(nullptr);
    std::atomic<bool> SawDesigning{false};
    std::thread Reader([&] {
        for (int I = 0; I < 20000; ++I)
            if (C.ComponentState().Contains(csDesigning)) SawDesigning = true;
    });
    for (int I = 0; I < 2000; ++I) C.SetDesigning(I % 2 == 0);
    C.SetDesigning(true);
    Reader.join();
    EXPECT_TRUE(C.ComponentState().Contains(csDesigning));
    (void)SawDesigning.load();   // whether the reader caught one is timing; the race checker judges the rest
}

TEST(Component, ComponentsRaisesForABadIndex) {
    TComponent Owner(nullptr);
    new TComponent(&Owner);
    for (int32_t Bad : {-1, 1, 7}) {
        SCOPED_TRACE(Bad);
        try {
            Owner.Components(Bad);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& E) {
            EXPECT_EQ("List index out of bounds (" + std::to_string(Bad) + ")", E.Message());
        }
    }
}

TEST(Component, NameMustBeAnIdentifierOrEmpty) {
    struct TCase { const char* Name; const char* Given; bool Valid; };
    const TCase Cases[] = {
        {"plain", "Ostrel1", true},
        {"underscore first", "_x9", true},
        {"single letter", "a", true},
        {"empty", "", true},
        {"digit first", "1abc", false},
        {"space", "a b", false},
        {"dash", "a-b", false},
        {"dot", "Form.Ostrel", false},
        {"non-ASCII letter", "\xC3\xA4x", false},
        {"trailing space", "abc ", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TComponent Comp(nullptr);
        Comp.SetName("Before");
        if (C.Valid) {
            EXPECT_NO_THROW(Comp.SetName(C.Given));
            EXPECT_EQ(C.Given, Comp.Name());
        } else {
            EXPECT_THROW(Comp.SetName(C.Given), Exception);
            EXPECT_EQ("Before", Comp.Name());
        }
    }
}

TEST(Component, NamesAreUniqueAmongAnOwnersComponents) {
    TComponent Form(nullptr);
    auto* A = new TComponent(&Form);
    auto* B = new TComponent(&Form);
    A->SetName("Ostrel1");
    EXPECT_THROW(B->SetName("Ostrel1"), Exception);
    EXPECT_THROW(B->SetName("OSTREL1"), Exception) << "names compare without case";
    EXPECT_EQ("", B->Name());
    EXPECT_NO_THROW(A->SetName("ostrel1")) << "a component may change its own name's case";
    EXPECT_NO_THROW(B->SetName(""));
    new TComponent(&Form);   // two unnamed components do not clash
    // Same name under another owner, or without one, is fine.
    TComponent OtherForm(nullptr);
    auto* C = new TComponent(&OtherForm);
    EXPECT_NO_THROW(C->SetName("Ostrel1"));
    TComponent Lone(nullptr);
    EXPECT_NO_THROW(Lone.SetName("Ostrel1"));
    // Once the first one is gone its name is free.
    delete A;
    EXPECT_NO_THROW(B->SetName("Ostrel1"));
}

TEST(Component, TagDefaultsToZero) {
    TComponent C(nullptr);
    EXPECT_EQ(0, C.Tag());
    C.SetTag(-42);
    EXPECT_EQ(-42, C.Tag());
    EXPECT_EQ(nullptr, C.Owner());
    EXPECT_EQ(0, C.ComponentCount());
}
