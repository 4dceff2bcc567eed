// The entry of wendlow-popup.so: the executable loads this module only for the
// popup commands, so no other command pays for SDL, OpenGL and ImGui.
#include "ui/popup.hpp"

extern "C" __attribute__((visibility("default"))) void wendlow_popup_entry(wendlow::Status* result,
                                                                           wendlow::ui::PopupArgs* args) {
    *result = wendlow::ui::run_popup(std::move(*args));
}
