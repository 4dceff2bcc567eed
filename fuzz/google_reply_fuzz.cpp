// Feeds arbitrary reply bodies to the google reply reader: it must return a
// translation or an error, never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "translate/google.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r =
        wendlow::translate::read_google_reply(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r) (void)r.error().display();
    return 0;
}
