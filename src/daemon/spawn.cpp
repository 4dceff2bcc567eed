/*
 * Starts the chosen program with the action word as its only argument and wraps the resulting
 * desktop child behind ActionChild's Impl, so callers see only its pid and can wait for it.
 */
#include <utility>

#include "daemon/daemon.hpp"
#include "desktop/process.hpp"

namespace wendlow::daemon {

struct ActionChild::Impl {
    desktop::Child child;
};

ActionChild::ActionChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActionChild::ActionChild(ActionChild&&) noexcept = default;
ActionChild& ActionChild::operator=(ActionChild&&) noexcept = default;
ActionChild::~ActionChild() = default;

// Gives -1 when impl_ is empty, as it is after the object has been moved from.
int ActionChild::pid() const { return impl_ ? impl_->child.pid() : -1; }

void ActionChild::wait() {
    // The exit status and any failure of the wait are discarded.
    if (impl_) (void)impl_->child.wait();
}

Result<ActionChild> spawn_action(const std::filesystem::path& program, std::string_view action) {
    const std::string& path = program.native();
    auto child = desktop::spawn(path, {std::string(action)});
    if (!child) return fail(std::move(child.error()));
    return ActionChild(std::make_unique<ActionChild::Impl>(ActionChild::Impl{std::move(*child)}));
}

}  // namespace wendlow::daemon
