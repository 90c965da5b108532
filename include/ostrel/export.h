#pragma once
/// OSTREL_API marks the library's interface. The library is built with hidden visibility: only
/// the classes and functions marked with it are exported from libostrel.

#define OSTREL_API __attribute__((visibility("default")))
