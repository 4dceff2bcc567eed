/*
 * Tests the child-process layer against real programs such as sh, printf, cat, sleep and env. run
 * is checked for collected output, exit status and environment, spawn for streams and start
 * errors, LineReader for a taken pipe, and wait, try_wait and kill for calls from several threads.
 * The parent-death signal must leave starting unchanged and fire only when the starting thread
 * ends. Time limits must kill and reap a late child and end what it started, while leaving alone a
 * child that finishes in time. Reaping is checked through test::read_process.
 */
#include "desktop/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "support/processes.hpp"
#include "support/run.hpp"

using namespace wendlow;
using namespace wendlow::desktop;
using namespace std::chrono_literals;

TEST(Process, RunCapturesOutputAndStatus) {
    // sh writes to both streams and exits with 3. run must keep the two outputs apart and report
    // the code without treating a nonzero exit as an error.
    auto r = run("sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->status.code, 3);
    EXPECT_TRUE(r->status.exited());
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    // Each argument reaches printf as one word. The space, dollar sign, semicolon and star come
    // back unchanged, each followed by |.
    auto r = run("printf", {"%s|", "a b", "$HOME", "; echo no", "*"});
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "a b|$HOME|; echo no|*|");
}

TEST(Process, StartFailureIsTheSystemError) {
    auto r = run("wendlow-no-such-program-xyz", {});
    ASSERT_FALSE(r);
    // The error text is exactly the strerror text of the failed start, with nothing added.
    EXPECT_EQ(r.error().display(), std::strerror(ENOENT));

    test::TempDir dir;
    test::write_file(dir / "not-exec", "#!/bin/sh\n");
    // A file without an execute bit fails at start with EACCES.
    auto s = spawn((dir / "not-exec").string(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), std::strerror(EACCES));
}

TEST(Process, LargeInputAndOutputAtOnceDoNotDeadlock) {
    // The input is 4 << 20 = 4,194,304 bytes, far more than a pipe buffer. If all input were
    // written before any output was read, cat would block on a full output pipe and both sides
    // would wait forever.
    std::string input(4 << 20, 'x');
    // A line feed every 97 bytes gives cat many lines, and the output must still match byte for
    // byte.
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
    // The shell closes its input before reading any of it, so writing the 1 MiB of input fails
    // partway. run must accept that and still return the output.
    auto r = run("sh", {"-c", "exec 0<&-; echo done"}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "done\n");
}

TEST(Process, ChildGetsDefaultSigpipeAndNullStreams) {
    // `yes | head` only ends when yes dies of SIGPIPE; it would spin with SIGPIPE ignored.
    RunOptions opts;
    // Standard error goes to null, so r->err stays empty even if something in the pipeline writes
    // to it.
    opts.err = Stream::null;
    auto r = run("sh", {"-c", "yes | head -n 2; cat; echo end"}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "y\ny\nend\n");
    EXPECT_EQ(r->err, "");
}

TEST(Process, EnvironmentReplacement) {
    RunOptions opts;
    // The given list replaces the whole environment, so env prints exactly that one variable and
    // nothing inherited.
    opts.env = std::vector<std::string>{"ONLY=this"};
    auto r = run("/usr/bin/env", {}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->out, "ONLY=this\n");
}

TEST(Process, PipeReadLineByLineAndWaitOnAnotherThread) {
    SpawnOptions opts;
    opts.out = Stream::pipe;
    // The last piece has no line feed, and an empty line lies between "two" and "last".
    auto child = spawn("printf", {"one\ntwo\n\nlast"}, opts);
    ASSERT_TRUE(child) << child.error().report();
    // After take_stdout the test owns the read end, and LineReader reads from its raw descriptor.
    Fd out = child->take_stdout();
    ASSERT_TRUE(out);
    LineReader lines(out.get());
    std::vector<std::string> got;
    while (true) {
        // next() gives an error, an empty optional at end of input, or a line without its line
        // feed. The loop stops on the empty optional.
        auto line = lines.next();
        ASSERT_TRUE(line);
        if (!*line) break;
        got.push_back(**line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "last"}));

    Result<ExitStatus> status = fail("not waited");
    // The Child is moved into the thread, so wait runs on an object the main thread no longer
    // holds.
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
    // try_wait returns at once. The child is still sleeping, so the result holds no status.
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    // The kill comes from this thread while the waiter may be blocked in wait, and that wait must
    // return the SIGTERM ending.
    ASSERT_TRUE(child->kill(SIGTERM));
    waiter.join();
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ(status->describe(), "signal: 15 (SIGTERM)");
    // Reaped: kill is a no-op and wait repeats the status.
    EXPECT_TRUE(child->kill());
    // A second wait after reaping repeats the stored status instead of failing.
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
    // Flushing first keeps text buffered by this process from landing in the file once fd 1 points
    // there.
    std::fflush(stdout);
    ::dup2(fileno(f), 1);
    // No stream options are given, so the child inherits fd 1, which is now the file.
    auto child = spawn("echo", {"inherited"});
    // The child is waited for before fd 1 is restored, so all its output is in the file.
    Result<ExitStatus> st = child ? child->wait() : fail("spawn failed");
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(f);
    ASSERT_TRUE(st);
    EXPECT_EQ(test::read_file(path), "inherited\n");
}

// ---- parent-death signal ------------------------------------------------------

namespace {

// How a start went: the start error, or what the child wrote and how it ended.
std::string start_outcome(const std::string& program, const std::vector<std::string>& args,
                          SpawnOptions opts) {
    auto child = spawn(program, args, opts);
    if (!child) return "start failed: " + child.error().display();
    // communicate collects both captured streams and waits for the child. Its status, stdout and
    // stderr are then joined by | into one string for comparison.
    auto out = communicate(*child);
    if (!out) return "communicate failed: " + out.error().report();
    return out->status.describe() + "|" + out->out + "|" + out->err;
}

}  // namespace

// A child with a parent-death signal starts as any other: the same lookup in
// PATH and the same start errors, its streams, environment and process group
// as asked, no blocked signals and the default SIGPIPE action.
TEST(ParentDeathSignal, StartsAsAnyOtherChild) {
    test::TempDir dir;
    test::write_file(dir / "not-exec", "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        SpawnOptions opts;
        std::string outcome;
    };
    // Every case captures both output streams, and each variant below changes one option.
    const SpawnOptions captured{.out = Stream::capture, .err = Stream::capture};
    auto with_env = captured;
    with_env.env = std::vector<std::string>{"ONLY=this"};
    auto limited = captured;
    limited.time_limit = 30s;
    auto null_in = captured;
    null_in.in = Stream::null;
    // The fifth field of /proc/PID/stat is the process group. The shell prints "own" only when
    // that group id equals its own pid.
    const std::string group_check = "read p c s pp group rest </proc/$$/stat; [ $group = $$ ] && echo own";
    const Case cases[] = {
        {"a name looked up in PATH",
         "sh",
         {"-c", "printf out; printf err >&2; exit 3"},
         captured,
         "exit status: 3|out|err"},
        {"arguments as given",
         "printf",
         {"%s|", "a b", "$HOME", "*"},
         captured,
         "exit status: 0|a b|$HOME|*||"},
        {"the environment replaced", "/usr/bin/env", {}, with_env, "exit status: 0|ONLY=this\n|"},
        {"default SIGPIPE, a null input",
         "sh",
         {"-c", "yes | head -n 2; cat; echo end"},
         null_in,
         "exit status: 0|y\ny\nend\n|"},
        {"no blocked signals",
         "grep",
         {"^SigBlk", "/proc/self/status"},
         captured,
         "exit status: 0|SigBlk:\t0000000000000000\n|"},
        {"a group of its own with a time limit", "sh", {"-c", group_check}, limited, "exit status: 0|own\n|"},
        {"no group of its own without one", "sh", {"-c", group_check}, captured, "exit status: 1||"},
        {"no such program",
         "wendlow-no-such-program-xyz",
         {},
         captured,
         std::string("start failed: ") + std::strerror(ENOENT)},
        {"no such path",
         (dir / "missing").string(),
         {},
         captured,
         std::string("start failed: ") + std::strerror(ENOENT)},
        {"not executable",
         (dir / "not-exec").string(),
         {},
         captured,
         std::string("start failed: ") + std::strerror(EACCES)},
    };
    // A signal blocked in the starting thread is not blocked in the child.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM stays blocked in this thread for all cases, and the "no blocked signals" case
    // expects the child's SigBlk to be all zeros.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto armed = c.opts;
        // Each case runs twice, with and without a parent-death signal, and both runs must give
        // the same outcome.
        armed.parent_death_signal = SIGKILL;
        EXPECT_EQ(start_outcome(c.program, c.args, armed), c.outcome);
        EXPECT_EQ(start_outcome(c.program, c.args, c.opts), c.outcome);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The signal comes when the thread that started the child ends, not before.
TEST(ParentDeathSignal, ComesWhenTheStartingThreadEnds) {
    std::optional<Result<Child>> started;
    // The starting thread ends at join, so the parent-death signal reaches the child and wait
    // returns SIGTERM without any kill.
    std::thread starter([&] { started = spawn("sleep", {"30"}, {.parent_death_signal = SIGTERM}); });
    starter.join();
    ASSERT_TRUE(*started) << started->error().report();
    Child& child = **started;
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(status->signal, SIGTERM);

    // This child is started from the main thread, which keeps running, so it must still be alive.
    auto living = spawn("sleep", {"30"}, {.parent_death_signal = SIGTERM});
    ASSERT_TRUE(living) << living.error().report();
    auto now = living->try_wait();
    ASSERT_TRUE(now);
    EXPECT_FALSE(*now) << "ended while its starting thread runs";
    ASSERT_TRUE(living->kill());
    (void)living->wait();
}

// ---- time limits --------------------------------------------------------------

namespace {

// What a time-limited call may take beyond its limit on a loaded machine; the
// kill and the reaping themselves take milliseconds.
constexpr auto MARGIN = 5s;

using Clock = std::chrono::steady_clock;

// No process with this pid any more, not even one waiting to be reaped.
bool reaped(pid_t pid) {
    // read_process gives no value once the pid has no entry at all, zombies included.
    return !test::read_process(pid).has_value();
}

// Ended: gone, or a zombie that is not ours to reap (this test program adopts
// the orphans of its children).
bool ended(pid_t pid) {
    auto p = test::read_process(pid);
    return !p || p->state == 'Z';
}

}  // namespace

TEST(TimeLimit, ShowsAsSecondsOrMilliseconds) {
    // TOOL_TIME_LIMIT is two seconds. Whole seconds show as s and anything else as ms, so 1500ms
    // gives "1500 ms".
    EXPECT_EQ(TOOL_TIME_LIMIT, 2s);
    EXPECT_EQ(describe_duration(TOOL_TIME_LIMIT), "2 s");
    EXPECT_EQ(describe_duration(500ms), "500 ms");
    EXPECT_EQ(describe_duration(1500ms), "1500 ms");
}

// Every blocking call ends a child past its deadline: killed with what it
// started, reaped, and the time limit named alone.
TEST(TimeLimit, AChildPastItsDeadlineIsKilledAndReaped) {
    test::TempDir dir;
    const std::string started = (dir / "started").string();
    enum class Call { communicate, wait, write_input };
    struct Case {
        const char* name;
        Call call;
        std::vector<std::string> args;  // of sh
        std::string message;
    };
    // The cases that write $! to the started file leave a background sleep behind. After the shell
    // is killed, that sleep must also end.
    const Case cases[] = {
        {"sleeps with its pipes open",
         Call::communicate,
         {"-c", "exec sleep 30"},
         "sh did not finish within 700 ms"},
        {"closes its pipes, then sleeps",
         Call::communicate,
         {"-c", "exec >&- 2>&-; sleep 30"},
         "sh did not finish within 700 ms"},
        {"started a process that holds its output",
         Call::communicate,
         {"-c", "sleep 30 & echo $! >" + started + "; wait"},
         "sh did not finish within 700 ms"},
        {"waited for",
         Call::wait,
         {"-c", "sleep 30 & echo $! >" + started + "; wait"},
         "sh did not finish within 700 ms"},
        {"never reads its input",
         Call::write_input,
         {"-c", "exec sleep 30"},
         "sh did not finish within 700 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(started);
        SpawnOptions opts{
            .in = Stream::pipe, .out = Stream::capture, .err = Stream::capture, .time_limit = 700ms};
        // For wait and write_input nothing reads the output, so output and error go to null and
        // cannot fill a pipe.
        if (c.call != Call::communicate) opts.out = opts.err = Stream::null;
        const auto start = Clock::now();
        auto child = spawn("/bin/sh", c.args, opts);
        ASSERT_TRUE(child) << child.error().report();
        std::optional<Error> error;
        switch (c.call) {
            case Call::communicate:
                if (auto r = communicate(*child); !r) error = r.error();
                break;
            case Call::wait:
                if (auto r = child->wait(); !r) error = r.error();
                break;
            case Call::write_input:
                // Far more than a pipe holds.
                if (auto r = child->write_input(std::string(4 << 20, 'w')); !r) error = r.error();
                break;
        }
        const auto took = Clock::now() - start;
        ASSERT_TRUE(error) << "the call succeeded";
        // The error chain holds exactly one message, which names the program and the 700 ms limit.
        EXPECT_EQ(error->chain(), std::vector<std::string>{c.message});
        EXPECT_GE(took, 700ms);
        // The call must return no earlier than the limit, and within MARGIN after it.
        EXPECT_LT(took, 700ms + MARGIN);
        EXPECT_TRUE(child->timed_out());
        auto status = child->try_wait();
        // try_wait must already hold a status here, SIGKILL, so the failing call itself reaped the
        // child.
        ASSERT_TRUE(status && *status);
        EXPECT_EQ((*status)->signal, SIGKILL);
        EXPECT_TRUE(reaped(child->pid())) << "the child is not reaped";
        // The grandchild may take time to vanish, so its state is polled every 10 ms for up to
        // MARGIN.
        if (std::filesystem::exists(started)) {
            pid_t grandchild = std::stoi(test::read_file(started));
            for (auto end = Clock::now() + MARGIN; !ended(grandchild) && Clock::now() < end;)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(ended(grandchild)) << "what the child started is still running";
        }
    }
}

TEST(TimeLimit, AChildThatEndsInTimeIsUnaffected) {
    RunOptions opts;
    opts.time_limit = 30s;
    opts.input = std::string(4 << 20, 'i');
    // wc counts all 4 MiB of input. Under a 30 s limit the run ends normally, with code 3 and both
    // outputs.
    auto r = run("sh", {"-c", "wc -c; printf err >&2; exit 3"}, opts);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out, std::to_string(4 << 20) + "\n");
    EXPECT_EQ(r->err, "err");

    // What it leaves running once it has read its input and ended, holding
    // none of its pipes, is neither waited for nor killed: the way wl-copy
    // leaves its server.
    test::TempDir dir;
    const std::string server = (dir / "server").string();
    // The shell reads its input to the end, starts sleep with all three streams redirected away
    // from its pipes, records the sleep's pid and exits.
    auto child =
        spawn("sh", {"-c", "cat >/dev/null; sleep 30 </dev/null >/dev/null 2>&1 & echo $! >" + server},
              {.in = Stream::pipe, .time_limit = 30s});
    ASSERT_TRUE(child) << child.error().report();
    ASSERT_TRUE(child->write_input("text"));
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_TRUE(status->success());
    // The child ended before the limit, so timed_out stays false and the background sleep is not
    // touched.
    EXPECT_FALSE(child->timed_out());
    pid_t left = std::stoi(test::read_file(server));
    EXPECT_FALSE(ended(left)) << "the child's own child was ended";
    // kill_tree ends the leftover sleep so it does not outlive the test.
    test::kill_tree(left);
}
