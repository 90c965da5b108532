// The package: Register puts TOstrel on the palette page "Samples", and the package library
// carries the palette bitmap.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "test_access.h"

namespace {

TEST(Package, RegisterPutsTOstrelOnTheSamplesPage) {
    vcl::ClearPalette();
    uOstrel::Register();
    const auto Pages = vcl::PalettePages();
    EXPECT_NE(Pages.end(), std::find(Pages.begin(), Pages.end(), "Samples"));
    EXPECT_EQ(std::vector<std::string>{"TOstrel"}, vcl::PaletteClasses("Samples"));
    vcl::TComponent Owner(nullptr);
    vcl::TComponent* Created = vcl::CreateComponent("TOstrel", &Owner);
    ASSERT_NE(nullptr, Created);
    auto* Http = dynamic_cast<TOstrel*>(Created);
    ASSERT_NE(nullptr, Http);
    EXPECT_EQ(80, Http->Port());
    EXPECT_EQ(&Owner, Http->Owner());
    vcl::ClearPalette();
}

TEST(Package, TheLoadedPackageRegistersAndCarriesItsPaletteBitmap) {
    vcl::ClearPalette();
    void* Package = dlopen(KOSTREL_PATH, RTLD_NOW);
    ASSERT_NE(nullptr, Package) << dlerror();
    auto* RegisterEntry = reinterpret_cast<void (*)()>(dlsym(Package, "Register"));
    auto* FindResource = reinterpret_cast<const void* (*)(const char*, size_t*)>(dlsym(Package, "kOstrelFindResource"));
    ASSERT_NE(nullptr, RegisterEntry);
    ASSERT_NE(nullptr, FindResource);
    RegisterEntry();
    EXPECT_EQ(std::vector<std::string>{"TOstrel"}, vcl::PaletteClasses("Samples"));

    size_t Size = 0;
    const auto* Bmp = static_cast<const unsigned char*>(FindResource("TOSTREL", &Size));
    ASSERT_NE(nullptr, Bmp);
    EXPECT_EQ(nullptr, FindResource("TOTHER", &Size));
    ASSERT_GE(Size, 54u);
    auto Le32 = [&](size_t At) { int32_t V; std::memcpy(&V, Bmp + At, 4); return V; };
    auto Le16 = [&](size_t At) { uint16_t V; std::memcpy(&V, Bmp + At, 2); return V; };
    EXPECT_EQ(0, std::memcmp(Bmp, "BM", 2));
    EXPECT_EQ(16, Le32(18)) << "width";
    EXPECT_EQ(16, Le32(22)) << "height";
    EXPECT_EQ(4, Le16(28)) << "bits per pixel: 16 colours";
    EXPECT_EQ(static_cast<int32_t>(Size), Le32(2));
    dlclose(Package);
    vcl::ClearPalette();
}

}  // namespace
