// Feeds arbitrary bytes to the MyMemory reply reader: the body reader, the
// status rules and the translation lookup must never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "translate/http.hpp"
#include "translate/mymemory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wendlow::translate;
    Reply reply;
    reply.status = 200;
    reply.body.assign(reinterpret_cast<const char*>(data), size);
    auto doc = reply.json();
    if (!doc) return 0;
    (void)mymemory_status(*doc);
    auto result = mymemory_read_reply(*doc);
    if (result && result->empty()) __builtin_trap();  // a success always carries text
    return 0;
}
