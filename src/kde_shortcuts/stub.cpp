/*
 * Running the KDE shortcut back-end in this build only returns a failure.
 */
#include "kde_shortcuts/kde.hpp"
namespace wendlow::kde {
Status run_kde_shortcuts() { return fail("the KDE back-end is not part of this build yet"); }
}
