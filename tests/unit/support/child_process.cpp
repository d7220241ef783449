/*
 * Runs a program with its standard input and output on two pipes and talks to it in lines, with a
 * deadline on each read and each wait for the exit. readLine gathers output in pending_ and hands
 * out one line at a time; waitFor and drain are loops over it, so a line that one of them takes is
 * gone for the others. The destructor closes the input first, as the sign to end, and kills the
 * child only when that is not enough. testCertificates prepares the certificates for the test
 * process and its later children.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrune::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int inPipe[2], outPipe[2];
    // O_CLOEXEC keeps the parent's ends out of the child, which would otherwise hold its own input
    // open and never see it end. The copies that dup2 makes at 0 and 1 do not carry the flag.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("spawn " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies of these ends; while the parent kept outPipe[1] open, reading
    // out_ would never report the end of the output.
    close(inPipe[0]);
    close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (!exited_ && wait(std::chrono::milliseconds(2000)) == -1) {
        kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(2000));
    }
    if (out_ >= 0) close(out_);
}

void ChildProcess::writeLine(std::string_view line) {
    std::string data(line);
    data += '\n';
    std::size_t done = 0;
    while (done < data.size() && in_ >= 0) {
        const ssize_t n = write(in_, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void ChildProcess::signal(int sig) { kill(pid_, sig); }

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // Asked before the clock is checked, so even a zero timeout looks once. The status is
        // undecoded: exit code 3 comes back as 768, for WEXITSTATUS to take apart.
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Buffered lines go first, without touching the pipe: after one read of "a\nb\nc", two
        // calls return a and b, and c waits for its newline.
        if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            // The next pass then returns nullopt; an unfinished last line stays in pending_.
            close(out_);
            out_ = -1;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::waitFor(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Skipped lines use up the one timeout instead of each starting it anew.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        if (line->starts_with(prefix)) return line;
    }
}

std::vector<std::string> ChildProcess::drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> lines;
    while (auto line = readLine(quiet)) lines.push_back(*line);
    return lines;
}

std::string testsDir() { return KESTRUNE_TESTS_DIR; }

std::string testCertificates() {
    // The static runs the script once per process; if it throws, the next call tries again.
    static const std::string dir = [] {
        const std::string d = std::string(KESTRUNE_BINARY_DIR) + "/test-certs";
        const std::string cmd = testsDir() + "/peers/make_certs.sh '" + d + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
        setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace kestrune::test
