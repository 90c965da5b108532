#pragma once
#include <cstddef>

namespace kOstrel {
/// The package's resource of that name (only "TOSTREL", the palette bitmap, as a BMP file image),
/// or nullptr.
const void* FindResource(const char* AName, size_t* ASize);
}  // namespace kOstrel
