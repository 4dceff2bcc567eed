/*
 * Hands each notification to notify-send and waits for it to end.
 */
#include "desktop/notify.hpp"

#include "desktop/process.hpp"

namespace wendlow::desktop {

void notify(const std::string& summary, const std::string& body) {
    // The timeout argument is in milliseconds.
    auto child =
        spawn("notify-send", {"-a", "Wendlow", "-i", "accessories-dictionary", "-t", "12000", summary, body});
    if (child) (void)child->wait();
}

}  // namespace wendlow::desktop
