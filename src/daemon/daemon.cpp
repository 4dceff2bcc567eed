#include "daemon/daemon.hpp"

#include <cstdlib>
#include <string>

#include "diagnostics.hpp"
#include "kde_shortcuts/kde.hpp"
#include "text.hpp"

namespace wendlow::daemon {

namespace {

// True when the full Unicode upper-casing of `text` contains "KDE". No
// character other than k, d and e has an upper-case form that contains K, D or
// E (the multi-character forms such as ß -> SS never do), so the upper-cased
// text holds "KDE" exactly where the text holds k|K, d|D, e|E in a row.
bool upper_contains_kde(std::string_view text) {
    auto is = [](char c, char upper) { return c == upper || c == upper + ('a' - 'A'); };
    for (size_t i = 0; i + 3 <= text.size(); ++i)
        if (is(text[i], 'K') && is(text[i + 1], 'D') && is(text[i + 2], 'E')) return true;
    return false;
}

}  // namespace

std::string_view action_for_shortcut(std::string_view id) {
    if (id == "translate_ocr") return "ocr";
    if (id == "translate_selection") return "selection";
    return "popup";
}

std::filesystem::path self_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return "wendlow";
    return path;
}

Status run_daemon() {
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view desktop = value ? value : "";
    if (!is_valid_utf8(desktop)) desktop = {};
    if (upper_contains_kde(desktop)) {
        print_diagnostic("[daemon] KDE detected \u2014 using native KGlobalAccel shortcuts");
        return kde::run_kde_shortcuts();
    }
    print_diagnostic("[daemon] using XDG GlobalShortcuts portal");
    return run_portal_shortcuts();
}

}  // namespace wendlow::daemon
