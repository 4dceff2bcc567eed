#include "translate/mymemory.hpp"

namespace wendlow::translate {

Result<std::string> mymemory_translate(const config::Config& config, std::string_view text) {
    return mymemory_translate(config, text, MYMEMORY_BASE);
}
Result<std::string> mymemory_translate(const config::Config&, std::string_view, std::string_view,
                                       Timeouts) {
    return fail("MyMemory not built yet");
}
Result<std::string> mymemory_request(HttpClient& client, std::string_view langpair,
                                     std::string_view text) {
    return mymemory_request(client, langpair, text, MYMEMORY_BASE);
}
Result<std::string> mymemory_request(HttpClient&, std::string_view, std::string_view, std::string_view) {
    return fail("MyMemory not built yet");
}
std::int64_t mymemory_status(const nlohmann::json&) { return 0; }
Result<std::string> mymemory_read_reply(const nlohmann::json&) { return fail("not built yet"); }

}  // namespace wendlow::translate
