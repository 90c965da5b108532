// The smallest program against the installed library: creates a component, checks its defaults
// and stores it as form text.
#include <ostrel/uOstrel.h>

#include <cstdio>

int main() {
    auto* Http = new TOstrel(nullptr);
    Http->SetName("Ostrel1");
    Http->SetMethod("post");
    const std::string Form = vcl::WriteComponentText(Http);
    std::printf("%s", Form.c_str());
    const bool Ok = Http->Method() == "post" && Http->Port() == 80 && Form.rfind("object Ostrel1: TOstrel", 0) == 0;
    delete Http;
    return Ok ? 0 : 1;
}
