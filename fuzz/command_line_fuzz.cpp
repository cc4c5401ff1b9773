// Fuzzes getCommand: the input is what a client sends before it closes the
// control connection. getCommand must hand back every line of up to 511
// bytes (as a C string, so a NUL cuts it short) and then end the child with
// the overflow line for a line that does not fit, or with the end-of-stream
// line for what is left, each followed by the fatal line and status 1.
#include <sys/socket.h>
#include <unistd.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server_state.h"

// exit() is wrapped at link time: while getCommand runs, the end of the
// "child" comes back here instead of ending the fuzzer.
extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf *exitJump = nullptr;
int exitStatus = -1;
std::vector<std::string> received;

const int fakePid = 4242;  // my_PID; the fatal line carries the real pid

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (exitJump != nullptr) {
        exitStatus = status;
        longjmp(*exitJump, 1);
    }
    __real_exit(status);
}

namespace {

// Reads lines until getCommand ends the "child"; returns its exit status.
int readUntilExit(int fd)
{
    jmp_buf jump;
    if (setjmp(jump) == 0) {
        exitJump = &jump;
        for (;;) {
            char *line = getCommand(fd, fakePid);
            if (line != command)
                abort();
            received.emplace_back(line);
        }
    }
    exitJump = nullptr;
    return exitStatus;
}

[[noreturn]] void fail(const std::string &what, const std::string &input)
{
    fprintf(stderr, "getCommand: %s (input of %zu bytes)\n", what.c_str(), input.size());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);

    // The model: lines as getCommand must return them, then how it ends.
    std::vector<std::string> lines;
    std::string ending;
    size_t start = 0;
    for (;;) {
        size_t newline = input.find('\n', start);
        if (newline != std::string::npos && newline - start <= COMMAND_SIZE - 1) {
            lines.emplace_back(input.substr(start, newline - start).c_str());
            start = newline + 1;
            continue;
        }
        ending = input.size() - start >= COMMAND_SIZE ? "Command buffer overflow error"
                                                        : "Control Socket EOF detected, exiting";
        break;
    }
    std::string wantLog = "Child " + std::to_string(fakePid) + ": " + ending + "\nChild " +
                          std::to_string(getpid()) + ": Fatal error, exiting.\n";

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0)
        abort();
    int sndbuf = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (write(pair[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        abort();
    close(pair[1]);

    char *logText = nullptr;
    size_t logSize = 0;
    FILE *savedStdout = stdout;
    stdout = open_memstream(&logText, &logSize);
    received.clear();
    int status = readUntilExit(pair[0]);
    fclose(stdout);
    stdout = savedStdout;
    close(pair[0]);
    std::string log(logText, logSize);
    free(logText);

    if (status != 1)
        fail("exit status " + std::to_string(status), input);
    if (received != lines)
        fail("returned " + std::to_string(received.size()) + " lines, expected " +
                 std::to_string(lines.size()) + " or different ones",
             input);
    if (log != wantLog)
        fail("log\n" + log + "expected\n" + wantLog, input);
    return 0;
}
