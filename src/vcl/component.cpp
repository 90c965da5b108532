// TComponent: the owner tree, the component's name and tag, and its state flags.
//
// An owner keeps its components in insertion order and deletes them, last first, when it is
// deleted itself; a component deleted earlier takes itself out of its owner's list. The state
// flags live in one atomic word so that any thread (one that synchronizes, asking "is this
// component being destroyed?") can read them while the owner thread writes them.

#include <algorithm>
#include <string>

#include <ostrel/vcl/classes.h>

#include "common/text.h"

namespace vcl {

namespace {

constexpr uint64_t Bit(TComponentStateItem AItem) { return uint64_t{1} << static_cast<unsigned>(AItem); }

bool IsIdentifierStart(char C) { return common::IsAlphaAscii(C) || C == '_'; }
bool IsIdentifierChar(char C) { return IsIdentifierStart(C) || (C >= '0' && C <= '9'); }

bool IsValidIdent(const std::string& S) {
    if (S.empty() || !IsIdentifierStart(S[0])) return false;
    return std::all_of(S.begin() + 1, S.end(), IsIdentifierChar);
}

// Component names compare as the framework compares identifiers: ASCII letters without case.
bool SameName(const std::string& A, const std::string& B) { return common::SameTextAscii(A, B); }

}  // namespace

TComponent::TComponent(TComponent* AOwner) {
    // Inserting here, in the base constructor, is what gives a component of a design-mode owner
    // its csDesigning before the derived constructor's body runs.
    if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    Destroying();
    // Last first: a component created later may refer to one created before it.
    while (!FComponents.empty()) {
        TComponent* Child = FComponents.back();
        FComponents.pop_back();
        Child->FOwner = nullptr;   // already out of the list; its destructor must not look for it
        delete Child;
    }
    if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= ComponentCount())
        throw Exception("List index out of bounds (" + std::to_string(AIndex) + ")");
    return FComponents[static_cast<size_t>(AIndex)];
}

void TComponent::SetName(const std::string& AValue) {
    if (AValue == FName) return;
    if (!AValue.empty() && !IsValidIdent(AValue))
        throw Exception("'" + AValue + "' is not a valid component name");
    if (!AValue.empty() && FOwner != nullptr) {
        for (const TComponent* Sibling : FOwner->FComponents) {
            if (Sibling != this && SameName(Sibling->FName, AValue))
                throw Exception("A component named " + AValue + " already exists");
        }
    }
    FName = AValue;
}

void TComponent::SetDesigning(bool AValue) {
    SetStateItem(csDesigning, AValue);
    for (TComponent* Child : FComponents) Child->SetDesigning(AValue);
}

void TComponent::Destroying() {
    const uint64_t Old = FComponentState.fetch_or(Bit(csDestroying), std::memory_order_acq_rel);
    if (Old & Bit(csDestroying)) return;
    // The owned components are going too: let them know now, before the owner's own teardown
    // (a derived destructor) releases what they might still reach.
    for (TComponent* Child : FComponents) Child->Destroying();
}

void TComponent::SetLoading(bool AValue) { SetStateItem(csLoading, AValue); }

void TComponent::SetStateItem(TComponentStateItem AItem, bool AOn) {
    if (AOn)
        FComponentState.fetch_or(Bit(AItem), std::memory_order_acq_rel);
    else
        FComponentState.fetch_and(~Bit(AItem), std::memory_order_acq_rel);
}

void TComponent::InsertComponent(TComponent* AComponent) {
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
    if (ComponentState().Contains(csDesigning)) AComponent->SetStateItem(csDesigning, true);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    // Searching from the back: the usual case is the component created last going first.
    auto It = std::find(FComponents.rbegin(), FComponents.rend(), AComponent);
    if (It != FComponents.rend()) FComponents.erase(std::next(It).base());
    AComponent->FOwner = nullptr;
}

}  // namespace vcl
