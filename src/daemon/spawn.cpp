#include "daemon/daemon.hpp"

namespace wendlow::daemon {

struct ActionChild::Impl {
    int pid = -1;
};

ActionChild::ActionChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActionChild::ActionChild(ActionChild&&) noexcept = default;
ActionChild& ActionChild::operator=(ActionChild&&) noexcept = default;
ActionChild::~ActionChild() = default;

int ActionChild::pid() const { return impl_ ? impl_->pid : -1; }

void ActionChild::wait() {}

Result<ActionChild> spawn_action(const std::filesystem::path&, std::string_view) {
    return fail("starting programs is not part of this build yet");
}

}  // namespace wendlow::daemon
