#include "desktop/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/run.hpp"

using namespace wendlow;
using namespace wendlow::desktop;

TEST(Process, RunCapturesOutputAndStatus) {
    auto r = run("sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->status.code, 3);
    EXPECT_TRUE(r->status.exited());
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    auto r = run("printf", {"%s|", "a b", "$HOME", "; echo no", "*"});
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "a b|$HOME|; echo no|*|");
}

TEST(Process, StartFailureIsTheSystemError) {
    auto r = run("wendlow-no-such-program-xyz", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::strerror(ENOENT));

    test::TempDir dir;
    test::write_file(dir / "not-exec", "#!/bin/sh\n");
    auto s = spawn((dir / "not-exec").string(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), std::strerror(EACCES));
}

TEST(Process, LargeInputAndOutputAtOnceDoNotDeadlock) {
    std::string input(4 << 20, 'x');
    for (size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
    RunOptions opts;
    opts.input = input;
    auto r = run("cat", {}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, input);
}

TEST(Process, ChildThatIgnoresItsInputIsNotAnError) {
    RunOptions opts;
    opts.input = std::string(1 << 20, 'y');
    auto r = run("sh", {"-c", "exec 0<&-; echo done"}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "done\n");
}

TEST(Process, ChildGetsDefaultSigpipeAndNullStreams) {
    // `yes | head` only ends when yes dies of SIGPIPE; it would spin with SIGPIPE ignored.
    RunOptions opts;
    opts.err = Stream::null;
    auto r = run("sh", {"-c", "yes | head -n 2; cat; echo end"}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "y\ny\nend\n");
    EXPECT_EQ(r->err, "");
}

TEST(Process, EnvironmentReplacement) {
    RunOptions opts;
    opts.env = std::vector<std::string>{"ONLY=this"};
    auto r = run("/usr/bin/env", {}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "ONLY=this\n");
}

TEST(Process, PipeReadLineByLineAndWaitOnAnotherThread) {
    SpawnOptions opts;
    opts.out = Stream::pipe;
    auto child = spawn("printf", {"one\ntwo\n\nlast"}, opts);
    ASSERT_TRUE(child) << child.error().report();
    Fd out = child->take_stdout();
    ASSERT_TRUE(out);
    LineReader lines(out.get());
    std::vector<std::string> got;
    while (true) {
        auto line = lines.next();
        ASSERT_TRUE(line);
        if (!*line) break;
        got.push_back(**line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "last"}));

    Result<ExitStatus> status = fail("not waited");
    std::thread waiter([&, c = std::move(*child)]() mutable { status = c.wait(); });
    waiter.join();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(Process, KillFromAnotherThreadWhileWaiting) {
    auto child = spawn("sleep", {"30"});
    ASSERT_TRUE(child) << child.error().report();
    Result<ExitStatus> status = fail("not waited");
    std::thread waiter([&] { status = child->wait(); });
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    ASSERT_TRUE(child->kill(SIGTERM));
    waiter.join();
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ(status->describe(), "signal: 15 (SIGTERM)");
    // Reaped: kill is a no-op and wait repeats the status.
    EXPECT_TRUE(child->kill());
    auto again = child->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signal, SIGTERM);
}

TEST(Process, InheritedStreamsShareThisProcesssDescriptors) {
    test::TempDir dir;
    auto path = (dir / "out.txt").string();
    // Inherited stdout: point our fd 1 at a file for the duration.
    int saved = ::dup(1);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fflush(stdout);
    ::dup2(fileno(f), 1);
    auto child = spawn("echo", {"inherited"});
    Result<ExitStatus> st = child ? child->wait() : fail("spawn failed");
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(f);
    ASSERT_TRUE(st);
    EXPECT_EQ(test::read_file(path), "inherited\n");
}
