// The prompt without line editing: the terminal's own line mode, read a
// byte at a time so that nothing of the next line is taken early.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "prompt.h"
#include "socket_io.h"

namespace zorvik {

namespace {

const char promptText[] = "zorvik> ";

void showPrompt()
{
    std::fputs(promptText, promptStream());
    std::fflush(promptStream());
}

}  // namespace

const char *lineEditing() { return "none"; }

void openPrompt(Runner &) {}

void closePrompt() {}

bool readPromptLine(std::string &line)
{
    line.clear();
    showPrompt();
    for (;;) {
        if (interruptSignal == SIGINT) {
            // Ctrl-C: the line is dropped, a fresh prompt starts below it.
            interruptSignal = 0;
            line.clear();
            tcflush(STDIN_FILENO, TCIFLUSH);
            std::fputs("\n", promptStream());
            showPrompt();
            continue;
        }
        if (interruptSignal != 0)
            return false;
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        // A signal that comes just before poll does not interrupt it: look
        // again a few times a second.
        int n = poll(&p, 1, 250);
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0)
            continue;
        char c;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            std::fputs("\n", promptStream());
            return false;
        }
        if (c == '\n')
            return true;
        line += c;
    }
}

void rememberLine(const std::string &) {}

}  // namespace zorvik
