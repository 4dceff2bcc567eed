/*
 * Moves the popup to the mouse cursor by writing the embedded KWin script into the private
 * temporary folder, then having KWin unload, load and start it through three qdbus6 calls. The
 * script finds the output that holds the cursor and puts each window of class wendlow 24 pixels
 * left of and 12 above the cursor. When such an output is found, the window is pushed back inside
 * it. For example, a 400 by 300 window with the cursor at 1900,50 on a 1920 by 1080 output starts
 * at 1876,38, then x is clamped to 1520.
 */
#include "desktop/placement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop/process.hpp"
#include "desktop/temp_folder.hpp"
#include "text.hpp"

namespace wendlow::desktop {

namespace {

// Plain ES5 so that KWin 5's and 6's engines both run it. KWin 5.27 has
// cursorPos, clientList() and frameGeometry but neither windowList nor
// outputs; resourceClass there is a byte array, hence String().
constexpr std::string_view SCRIPT = R"JS(
(function () {
    var p = workspace.cursorPos;
    var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
    var outputs = [];
    try {
        outputs = workspace.outputs || workspace.screens || [];
    } catch (e) {
        outputs = [];
    }
    var s = null;
    for (var i = 0; i < outputs.length; i++) {
        var o = outputs[i].geometry;
        if (o.x <= p.x && p.x < o.x + o.width && o.y <= p.y && p.y < o.y + o.height) {
            s = o;
            break;
        }
    }
    for (var j = 0; j < windows.length; j++) {
        var w = windows[j];
        if (String(w.resourceClass) !== "wendlow") continue;
        var g = w.frameGeometry;
        var x = p.x - 24;
        var y = p.y - 12;
        if (s) {
            if (x + g.width > s.x + s.width) x = s.x + s.width - g.width;
            if (y + g.height > s.y + s.height) y = s.y + s.height - g.height;
            if (x < s.x) x = s.x;
            if (y < s.y) y = s.y;
        }
        g.x = x;
        g.y = y;
        w.frameGeometry = g;
    }
})();
)JS";

// Replaces the whole file; false when it cannot be written.
bool write_script(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path, O_TRUNC drops an older script's text, and a
    // newly created file is readable only by its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    Fd file(fd);
    return write_all(file.get(), SCRIPT).has_value();
}

void qdbus(std::vector<std::string> args) {
    auto child = spawn("qdbus6", args);  // every stream inherited
    // Waiting keeps the three KWin calls in order; a failed start or a bad exit status is ignored.
    if (child) (void)child->wait();
}

}  // namespace

std::string_view placement_script() {
    return SCRIPT;
}

void place_window_at_cursor() {
    auto folder = private_temp_folder();
    if (!folder) return;
    auto path = *folder / PLACEMENT_SCRIPT_NAME;
    if (!write_script(path.string())) return;
    const std::string path_text = utf8_lossy(path.native());
    const std::string id(PLACEMENT_SCRIPT_ID);
    // Unloads any script already loaded under the id before the new file is loaded under it.
    qdbus({"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript", id});
    qdbus({"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript", path_text, id});
    qdbus({"org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.start"});
}

void placement_retry() {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    place_window_at_cursor();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    place_window_at_cursor();
}

}  // namespace wendlow::desktop
