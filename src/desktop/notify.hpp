// Desktop notifications through notify-send.
#pragma once

#include <string>

namespace wendlow::desktop {

// Shows a twelve-second notification of the application "Wendlow" and waits
// for notify-send. Never fails: a missing tool or its failure is ignored.
void notify(const std::string& summary, const std::string& body);

}  // namespace wendlow::desktop
