// The component package: what a design host loads with dlopen. It exports Register, which puts
// TOstrel on the palette, and its resources by name; nothing runs at load or unload.
#include <ostrel/uOstrel.h>

#include "kOstrel/palette.h"

extern "C" {

__attribute__((visibility("default"))) void Register() { uOstrel::Register(); }

/// The package resource AName ("TOSTREL": the palette bitmap as a BMP image), or nullptr.
__attribute__((visibility("default"))) const void* kOstrelFindResource(const char* AName, size_t* ASize) {
    return kOstrel::FindResource(AName, ASize);
}
}
