// The main of every test program: GoogleTest with the process guard. A test
// that leaves a process running fails the program (ctest runs one test per
// program), and the processes it left are listed and killed.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/processes.hpp"

namespace {

using namespace std::chrono_literals;

class LeftoverCheck : public testing::EmptyTestEventListener {
public:
    bool found = false;

private:
    void OnTestEnd(const testing::TestInfo& test) override {
        // A process on its way out (a killed program's orphan reading its end
        // of input) gets a moment to end by itself.
        auto left = wendlow::test::leftover_processes(2s);
        if (left.empty()) return;
        found = true;
        std::fprintf(stderr, "[ LEFTOVER ] %s.%s left %zu process(es) running:\n", test.test_suite_name(),
                     test.name(), left.size());
        for (const auto& p : left)
            std::fprintf(stderr, "             pid %d (parent %d, state %c): %s\n", p.pid, p.ppid, p.state,
                         p.command.c_str());
        for (const auto& p : left) wendlow::test::kill_tree(p.pid);
        (void)wendlow::test::leftover_processes(1s);  // reaps them
    }
};

}  // namespace

int main(int argc, char** argv) {
    wendlow::test::guard_processes();
    testing::InitGoogleTest(&argc, argv);
    auto* check = new LeftoverCheck;
    testing::UnitTest::GetInstance()->listeners().Append(check);  // owned by GoogleTest
    int status = RUN_ALL_TESTS();
    if (check->found) {
        std::fprintf(stderr, "[ LEFTOVER ] a test left processes running\n");
        return 1;
    }
    return status;
}
