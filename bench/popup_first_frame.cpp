// Time from the start of main to the popup's first drawn frame, the way the
// `popup` command gets there: load wendlow-popup.so beside this program, open
// the window, draw once, close. Prints one line of milliseconds.
#include <chrono>
#include <cstdio>

#include "module.hpp"
#include "ui/popup.hpp"

using Clock = std::chrono::steady_clock;

namespace {
Clock::time_point first_frame;
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
}  // namespace

int main() {
    auto start = Clock::now();
    auto entry = wendlow::load_module_entry(wendlow::ui::POPUP_MODULE, wendlow::ui::POPUP_ENTRY);
    if (!entry) {
        std::fputs(entry.error().report().c_str(), stderr);
        return 1;
    }
    auto loaded = Clock::now();
    wendlow::ui::PopupArgs args;
    args.on_first_frame = [](void*) {
        first_frame = Clock::now();
        return true;
    };
    wendlow::Status result;
    reinterpret_cast<wendlow::ui::PopupEntry> (*entry)(&result, &args);
    if (!result) {
        std::fputs(result.error().report().c_str(), stderr);
        return 1;
    }
    std::printf("module %.2f first_frame %.2f\n", ms(loaded - start), ms(first_frame - start));
    return 0;
}
