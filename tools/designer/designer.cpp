// ostrel-designer: what a form designer does with the component package, on the command line.
//
//   ostrel-designer [--package LIB] palette
//   ostrel-designer [--package LIB] new  [--save FILE] [[Component.]Property=Value ...]
//   ostrel-designer [--package LIB] show FILE [--save FILE] [[Component.]Property=Value ...]
//
// It loads the package with dlopen and calls its Register, as a designer does when it installs a
// package; lists the palette with the palette bitmap; creates components in design mode (owned by a
// design-mode form, so that they neither count themselves nor open the dispatcher window); sets
// properties through their setters, so that a value the component refuses is refused here with the
// component's own message; and stores the form as text (on stdout, or in the file of --save).
// `Property+=Value` adds a line to a string list property. Events take a method name; the designer
// keeps the name, as it would for a method of the form's class it cannot run.
//
// Exit status: 0 done, 1 a value or a form refused (or the package not loaded), 2 bad usage.

#include <dlfcn.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/platform/windows.h>
#include <ostrel/uOstrel.h>

#include "common/text.h"

namespace {

const char* const Usage =
    "usage: ostrel-designer [--package LIB] palette\n"
    "       ostrel-designer [--package LIB] new [--save FILE] [[Component.]Property=Value ...]\n"
    "       ostrel-designer [--package LIB] show FILE [--save FILE] [[Component.]Property=Value ...]\n";

struct TUsageError {
    std::string Message;
};

using common::SameTextAscii;
using common::UpperAscii;

// ---- The package ---------------------------------------------------------------------------------

using TRegisterProc = void (*)();
using TFindResourceProc = const void* (*)(const char*, size_t*);

struct TPackage {
    void* Handle = nullptr;
    TFindResourceProc FindResource = nullptr;
};

std::string DirectoryOfExecutable() {
    char Path[4096];
    const ssize_t Length = readlink("/proc/self/exe", Path, sizeof(Path) - 1);
    if (Length <= 0) return ".";
    std::string Result(Path, static_cast<size_t>(Length));
    const size_t Slash = Result.rfind('/');
    return Slash == std::string::npos ? "." : Result.substr(0, Slash);
}

// The package given, or the one installed beside the program, or the one the loader finds.
TPackage LoadPackage(const std::string& AGiven) {
    std::vector<std::string> Candidates;
    if (!AGiven.empty()) {
        Candidates.push_back(AGiven);
    } else {
        const std::string Dir = DirectoryOfExecutable();
        Candidates = {Dir + "/../lib/libkOstrel.so", Dir + "/../../libkOstrel.so", "libkOstrel.so"};
    }
    std::string Errors;
    for (const std::string& Path : Candidates) {
        if (AGiven.empty() && Path.find('/') != std::string::npos && access(Path.c_str(), R_OK) != 0) continue;
        void* Handle = dlopen(Path.c_str(), RTLD_NOW);
        if (Handle == nullptr) {
            const char* Error = dlerror();
            Errors = Error ? Error : Path;
            continue;
        }
        auto Register = reinterpret_cast<TRegisterProc>(dlsym(Handle, "Register"));
        auto Find = reinterpret_cast<TFindResourceProc>(dlsym(Handle, "kOstrelFindResource"));
        if (Register == nullptr) throw vcl::Exception(Path + ": the package exports no Register");
        Register();
        return TPackage{Handle, Find};
    }
    throw vcl::Exception("cannot load the package libkOstrel.so" + (Errors.empty() ? std::string() : ": " + Errors));
}

// ---- The palette ---------------------------------------------------------------------------------

uint32_t Le32(const unsigned char* AAt) {
    return uint32_t{AAt[0]} | uint32_t{AAt[1]} << 8 | uint32_t{AAt[2]} << 16 | uint32_t{AAt[3]} << 24;
}
uint16_t Le16(const unsigned char* AAt) { return static_cast<uint16_t>(AAt[0] | AAt[1] << 8); }

// One line on a palette bitmap (a BMP image: file header, info header, colour table, pixels).
std::string DescribeBitmap(const unsigned char* ABmp, size_t ASize) {
    if (ABmp == nullptr) return "no bitmap";
    if (ASize < 54 || std::memcmp(ABmp, "BM", 2) != 0) return "not a bitmap (" + std::to_string(ASize) + " bytes)";
    const auto Width = static_cast<int32_t>(Le32(ABmp + 18));
    const auto Height = static_cast<int32_t>(Le32(ABmp + 22));
    const unsigned Bits = Le16(ABmp + 28);
    const uint32_t Used = Le32(ABmp + 46);
    const uint64_t Colours = Used != 0 ? Used : (Bits <= 8 ? uint64_t{1} << Bits : 0);
    std::string Line = std::to_string(Width) + " x " + std::to_string(Height < 0 ? -Height : Height) + " pixels, ";
    Line += Colours != 0 ? std::to_string(Colours) + " colours" : "true colour";
    Line += " (" + std::to_string(Bits) + " bits a pixel), " + std::to_string(ASize) + " bytes";
    // The colour table follows the info header; list its entries as RGB.
    const uint32_t InfoSize = Le32(ABmp + 14);
    const size_t TableAt = 14 + InfoSize;
    if (Colours != 0 && Colours <= 256 && TableAt + Colours * 4 <= ASize) {
        Line += "\n    colour table:";
        for (uint64_t I = 0; I < Colours; ++I) {
            const unsigned char* Entry = ABmp + TableAt + I * 4;   // blue, green, red, reserved
            char Hex[16];
            std::snprintf(Hex, sizeof(Hex), " #%02x%02x%02x", Entry[2], Entry[1], Entry[0]);
            Line += Hex;
        }
    }
    return Line;
}

void ListPalette(const TPackage& APackage) {
    for (const std::string& Page : vcl::PalettePages()) {
        for (const std::string& Class : vcl::PaletteClasses(Page)) {
            std::printf("%s: %s\n", Page.c_str(), Class.c_str());
            // The bitmap is named after the class in capital letters.
            std::string Resource;
            for (char C : Class) Resource += UpperAscii(C);
            size_t Size = 0;
            const void* Bmp = APackage.FindResource ? APackage.FindResource(Resource.c_str(), &Size) : nullptr;
            std::printf("  bitmap %s: %s\n", Resource.c_str(),
                        DescribeBitmap(static_cast<const unsigned char*>(Bmp), Size).c_str());
        }
    }
}

// ---- Editing -------------------------------------------------------------------------------------

struct TAssignment {
    std::string Component;   // empty: the form's first component
    std::string Property;
    std::string Value;
    bool Append = false;     // Property+=Value
    std::string Written;     // as given, for messages
};

TAssignment ParseAssignment(const std::string& AArg) {
    const size_t Equals = AArg.find('=');
    if (Equals == std::string::npos || Equals == 0) throw TUsageError{"not a Property=Value argument: " + AArg};
    TAssignment A;
    A.Written = AArg;
    std::string Left = AArg.substr(0, Equals);
    A.Value = AArg.substr(Equals + 1);
    if (!Left.empty() && Left.back() == '+') {
        A.Append = true;
        Left.pop_back();
    }
    const size_t Dot = Left.find('.');
    if (Dot != std::string::npos) {
        A.Component = Left.substr(0, Dot);
        Left = Left.substr(Dot + 1);
    }
    if (Left.empty()) throw TUsageError{"not a Property=Value argument: " + AArg};
    A.Property = Left;
    return A;
}

int64_t ParseInteger(const std::string& AValue) {
    int64_t Result = 0;
    const char* End = AValue.data() + AValue.size();
    const auto [Ptr, Error] = std::from_chars(AValue.data(), End, Result);
    if (AValue.empty() || Error != std::errc() || Ptr != End || Result < std::numeric_limits<int32_t>::min() ||
        Result > std::numeric_limits<int32_t>::max())
        throw vcl::Exception("'" + AValue + "' is not a valid integer value");
    return Result;
}

// "[a, b]" or "a,b": the members by name.
uint64_t ParseSet(const vcl::TPropInfo& AProp, std::string AValue) {
    if (!AValue.empty() && AValue.front() == '[') {
        if (AValue.back() != ']') throw vcl::Exception("'" + AValue + "' is not a valid set");
        AValue = AValue.substr(1, AValue.size() - 2);
    }
    uint64_t Bits = 0;
    std::stringstream Members(AValue);
    std::string Member;
    while (std::getline(Members, Member, ',')) {
        const size_t First = Member.find_first_not_of(" \t");
        if (First == std::string::npos) continue;
        Member = Member.substr(First, Member.find_last_not_of(" \t") - First + 1);
        size_t Ordinal = 0;
        while (Ordinal < AProp.SetMembers.size() && !SameTextAscii(AProp.SetMembers[Ordinal], Member)) ++Ordinal;
        if (Ordinal >= AProp.SetMembers.size() || Ordinal >= 64) throw vcl::Exception("unknown set member '" + Member + "'");
        Bits |= uint64_t{1} << Ordinal;
    }
    return Bits;
}

vcl::TComponent* FindComponent(vcl::TComponent* AForm, const std::string& AName) {
    for (int32_t I = 0; I < AForm->ComponentCount(); ++I)
        if (SameTextAscii(AForm->Components(I)->Name(), AName)) return AForm->Components(I);
    return nullptr;
}

// A method of the form that the designer only names: it has nothing to run.
vcl::TNotifyEvent DesignMethod(const std::string& AName) { return vcl::TNotifyEvent(AName, [](vcl::TObject*) {}); }

void Assign(vcl::TComponent* AForm, const TAssignment& A) {
    vcl::TComponent* Target = nullptr;
    if (!A.Component.empty()) {
        Target = FindComponent(AForm, A.Component);
        if (Target == nullptr) throw vcl::Exception("the form has no component named '" + A.Component + "'");
    } else {
        if (AForm->ComponentCount() == 0) throw vcl::Exception("the form has no component");
        Target = AForm->Components(0);
    }
    const vcl::TClassInfo& Info = vcl::ClassInfoOf(Target);
    const vcl::TPropInfo* Prop = Info.FindProperty(A.Property);
    if (Prop == nullptr) throw vcl::Exception(Info.ClassName + " has no published property '" + A.Property + "'");
    if (A.Append && Prop->Kind != vcl::TPropKind::StringList)
        throw vcl::Exception("'+=' adds a line to a string list; " + Prop->Name + " is not one");
    switch (Prop->Kind) {
        case vcl::TPropKind::Integer: Prop->SetOrdinal(Target, ParseInteger(A.Value)); break;
        case vcl::TPropKind::Boolean:
            if (SameTextAscii(A.Value, "True")) Prop->SetOrdinal(Target, 1);
            else if (SameTextAscii(A.Value, "False")) Prop->SetOrdinal(Target, 0);
            else throw vcl::Exception("'" + A.Value + "' is not a valid boolean value");
            break;
        case vcl::TPropKind::String: Prop->SetString(Target, A.Value); break;
        case vcl::TPropKind::Set: Prop->SetOrdinal(Target, static_cast<int64_t>(ParseSet(*Prop, A.Value))); break;
        case vcl::TPropKind::StringList: {
            vcl::TStringList Lines;
            if (A.Append && Prop->GetList) Lines.Assign(Prop->GetList(Target));
            Lines.Add(A.Value);
            Prop->SetList(Target, &Lines);
            break;
        }
        case vcl::TPropKind::Event:
            Prop->SetEvent(Target, A.Value.empty() ? vcl::TNotifyEvent() : DesignMethod(A.Value));
            break;
    }
}

// The class named in a form text's first line ("object [Name:] TClass"), or empty.
std::string RootClassOf(const std::string& AText) {
    std::istringstream In(AText);
    std::string Word, Name, Class;
    In >> Word;
    if (!SameTextAscii(Word, "object")) return {};
    In >> Name;
    if (!Name.empty() && Name.back() == ':') In >> Class;
    else if (const size_t Colon = Name.find(':'); Colon != std::string::npos) Class = Name.substr(Colon + 1);
    else Class = Name;
    return Class;
}

std::string ReadFile(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    if (!In) throw vcl::Exception("cannot read " + APath);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

// Every component of the form whose password properties hold a value: the form must not carry it.
void ReportPasswords(vcl::TComponent* AComponent, const std::string& AText) {
    for (int32_t I = 0; I < AComponent->ComponentCount(); ++I) ReportPasswords(AComponent->Components(I), AText);
    for (const vcl::TPropInfo* Prop : vcl::ClassInfoOf(AComponent).AllProperties()) {
        if (Prop->Stored || Prop->Kind != vcl::TPropKind::String || !Prop->GetString) continue;
        const std::string Value = Prop->GetString(AComponent);
        if (Value.empty()) continue;
        const bool Found = AText.find(Value) != std::string::npos;
        std::fprintf(stderr, "%s.%s is set; %s\n", AComponent->Name().c_str(), Prop->Name.c_str(),
                     Found ? "warning: its value appears in the stored form (in another property?)"
                           : "the stored form does not carry it");
    }
}

// A window of this thread whose class is the dispatcher's ("TOstrelWindow-<pid>-<n>").
bool DispatcherWindowExists() {
    bool Found = false;
    platform::EnumThreadWindows(platform::GetCurrentThreadId(), [](platform::HWND AWindow, platform::LPARAM AFound) {
        char Name[64];
        const int Length = platform::GetClassNameA(AWindow, Name, sizeof Name);
        if (std::string_view(Name, static_cast<size_t>(Length)).starts_with("TOstrelWindow-")) {
            *reinterpret_cast<bool*>(AFound) = true;
            return platform::BOOL(platform::FALSE);
        }
        return platform::BOOL(platform::TRUE);
    }, reinterpret_cast<platform::LPARAM>(&Found));
    return Found;
}

int Run(int ArgC, char** ArgV) {
    std::string PackagePath, Command, FormFile, SaveFile;
    std::vector<TAssignment> Assignments;
    for (int I = 1; I < ArgC; ++I) {
        const std::string Arg = ArgV[I];
        auto Next = [&]() -> std::string {
            if (I + 1 >= ArgC) throw TUsageError{Arg + " needs a value"};
            return ArgV[++I];
        };
        if (Arg == "--package") PackagePath = Next();
        else if (Arg == "--save") SaveFile = Next();
        else if (Arg == "-h" || Arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (Command.empty()) {
            if (Arg != "palette" && Arg != "new" && Arg != "show") throw TUsageError{"unknown command '" + Arg + "'"};
            Command = Arg;
            if (Command == "show") FormFile = Next();
        } else if (Command == "palette") {
            throw TUsageError{"palette takes no arguments"};
        } else {
            Assignments.push_back(ParseAssignment(Arg));
        }
    }
    if (Command.empty()) throw TUsageError{"no command"};

    const TPackage Package = LoadPackage(PackagePath);
    if (Command == "palette") {
        ListPalette(Package);
        return 0;
    }

    // The designer's own root: everything below it is in design mode from its construction on.
    vcl::TComponent Designer(nullptr);
    Designer.SetDesigning(true);
    vcl::TComponent* Form = nullptr;
    if (Command == "new") {
        Form = new vcl::TComponent(&Designer);
        Form->SetName("Form1");
        vcl::TComponent* Created = vcl::CreateComponent("TOstrel", Form);
        if (Created == nullptr) throw vcl::Exception("the palette has no TOstrel");
        Created->SetName("Ostrel1");
        std::fprintf(stderr, "created %s: TOstrel in design mode (%s), dispatcher window: %s\n",
                     Created->Name().c_str(),
                     Created->ComponentState().Contains(vcl::csDesigning) ? "csDesigning" : "NOT designing",
                     DispatcherWindowExists() ? "open" : "none");
    } else {
        const std::string Text = ReadFile(FormFile);
        const vcl::TClassInfo* RootClass = vcl::FindClassInfo(RootClassOf(Text));
        // An unknown root class is left to the reader, which names the line.
        Form = RootClass && RootClass->Create ? RootClass->Create(&Designer) : new vcl::TComponent(&Designer);
        try {
            vcl::ReadComponentText(Text, Form, DesignMethod);
        } catch (const vcl::Exception& E) {
            throw vcl::Exception(FormFile + ": " + E.Message());
        }
    }
    for (const TAssignment& A : Assignments) {
        try {
            Assign(Form, A);
        } catch (const vcl::Exception& E) {
            throw vcl::Exception(A.Written + ": " + E.Message());
        }
    }

    const std::string Text = vcl::WriteComponentText(Form);
    ReportPasswords(Form, Text);
    if (DispatcherWindowExists()) std::fprintf(stderr, "warning: a dispatcher window was opened at design time\n");
    if (SaveFile.empty()) {
        std::fputs(Text.c_str(), stdout);
    } else {
        std::ofstream Out(SaveFile, std::ios::binary | std::ios::trunc);
        Out << Text;
        Out.close();
        if (!Out) throw vcl::Exception("cannot write " + SaveFile);
    }
    return 0;
}

}  // namespace

int main(int ArgC, char** ArgV) {
    try {
        return Run(ArgC, ArgV);
    } catch (const TUsageError& E) {
        std::fprintf(stderr, "ostrel-designer: %s\n%s", E.Message.c_str(), Usage);
        return 2;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "ostrel-designer: %s\n", E.what());
        return 1;
    }
}
