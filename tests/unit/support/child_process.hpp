#pragma once
// Test support: a child process with its standard input and output on pipes,
// read line by line with a time limit. Closing its input asks it to end; the
// destructor makes sure it has.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::test {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Skips lines until one starts with prefix.
    std::optional<std::string> waitFor(std::string_view prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every line that arrives within quiet of the last one.
    std::vector<std::string> drain(std::chrono::milliseconds quiet);
    void writeLine(std::string_view line);
    void closeInput();
    // Waits for the exit; the status as waitpid reports it, or -1 on timeout.
    int wait(std::chrono::milliseconds timeout);
    void signal(int sig);

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    bool exited_ = false;
};

// The folder of the project's tests (tests/ in the source tree).
std::string testsDir();

// Makes (once) a throwaway CA and server certificate, points SSL_CERT_FILE at
// the CA, and returns the folder.
std::string testCertificates();

}  // namespace kestrune::test
