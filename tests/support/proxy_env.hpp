// Clears the proxy environment variables for the life of the guard and puts
// the old values back afterwards, so HTTP tests never depend on the caller's
// proxy settings.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendlow::test {

class ProxyEnvGuard {
public:
    static constexpr const char* NAMES[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                            "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};
    ProxyEnvGuard() {
        for (const char* name : NAMES) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    ~ProxyEnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ProxyEnvGuard(const ProxyEnvGuard&) = delete;
    ProxyEnvGuard& operator=(const ProxyEnvGuard&) = delete;

    void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace wendlow::test
