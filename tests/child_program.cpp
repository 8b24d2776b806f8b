/*
 * Starts a command in a child process with its output appended to a log file and its input read
 * from /dev/null, and keeps the child's process id so the test can ask about it, wait for it and
 * stop it. running() reaps the child without blocking and records that it ended along with its
 * wait status. waitForExit polls running() through waitUntil and turns that status into an exit
 * code. stop sends SIGTERM, and if five seconds pass it sends SIGKILL and reaps the child with a
 * blocking wait.
 */
#include "tests/child_program.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support
{
bool waitUntil(const std::function<bool()>& done, double seconds)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(juce::int64(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

Program::Program(const std::vector<std::string>& command, const juce::File& log)
{
    // The pointers point into `command`'s strings, which the child's copy of memory keeps until
    // execvp.
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const auto logPath = log.getFullPathName().toStdString();
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0)
    {
        // Only calls that are safe between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, so no death signal would ever come;
        // the child ends itself instead.
        if (getppid() != parent)
            _exit(127);
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0)
        {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, STDIN_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

bool Program::running()
{
    reap(WNOHANG);
    return pid > 0 && !ended;
}

std::optional<int> Program::waitForExit(double seconds)
{
    if (!waitUntil([this] { return !running(); }, seconds))
        return std::nullopt;
    // A child killed by a signal gives 128 plus its number, so SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Program::stop()
{
    if (!running())
        return;
    kill(pid, SIGTERM);
    if (!waitForExit(5.0))
    {
        kill(pid, SIGKILL);
        reap(0);
    }
}

void Program::reap(int options)
{
    // `ended` keeps a reaped process id from ever being waited for again.
    if (pid > 0 && !ended && waitpid(pid, &status, options) == pid)
        ended = true;
}
} // namespace testing_support
