// A file transfer program (--send-cmd, --receive-cmd: lrzsz's sz or rz by
// default, ascii-xfr, or any other) run by the terminal with its
// standard input and output on pipes that the terminal bridges to the
// port; its standard error stays on the screen for its progress.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tool {

class Transfer {
  public:
    // Starts argv[0] (looked up on PATH). On failure started() is false and
    // error() says why in one line ("sz: not found; install lrzsz").
    explicit Transfer(const std::vector<std::string>& argv);
    ~Transfer(); // ends a program still running (SIGTERM, by pid) and reaps it
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }

    int output() const { return fromChild_; } // read what goes to the port; -1 once ended
    int input() const { return toChild_; }    // write what came from the port; non-blocking

    // Hands bytes from the port to the program: kept while its input is full,
    // written as it drains (flushInput when input() polls writable).
    void feed(const char* data, size_t size);
    void flushInput();
    bool inputPending() const { return !toChildBuffer_.empty(); }
    // Reads what the program wrote; false at its end (output closed).
    bool readOutput(std::string& into);
    // Asks the program to end (SIGTERM, by its pid).
    void terminate() const;
    // Waits for the end; its exit status in words ("done", "failed (exit 3)").
    std::string finish();

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string toChildBuffer_;
    std::string error_;
};

} // namespace tool
