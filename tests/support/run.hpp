// Test helpers: a fresh temporary folder, and running a program (the built
// wendlow above all) with a chosen environment, capturing what it prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendlow::test {

// A private temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables set (or, with nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_data;
    int timeout_seconds = 60;  // the child is killed after this
    // run_wendlow: the command (its words) that runs wendlow, e.g. unshare.
    std::vector<std::string> wrapper;
};

// Runs `program` with `args` (argv[0] is the program), waits for it and
// returns its exit status and output.
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

// Runs the built wendlow with HOME and XDG_CONFIG_HOME inside `home`, under
// `opts.wrapper` when it is set.
RunResult run_wendlow(const TempDir& home, const std::vector<std::string>& args, RunOptions opts = {});

// The instances that the recording stand-in (recording_wendlow) started, in
// the order of its record file: each one's action word, or "argc=N …" for an
// instance that got other than one argument. None when the file is missing.
std::vector<std::string> recorded_launches(const std::filesystem::path& record);

// Reads `fd` until a line feed, the end of input or `timeout`; gives the text
// before the first line feed, or nullopt when no whole line came.
std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds timeout);

// Reads or writes a whole file.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace wendlow::test
