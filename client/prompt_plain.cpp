// The prompt without line editing: the terminal's own line mode, read a
// byte at a time so that nothing of the next line is taken early.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "prompt.h"
#include "socket_io.h"

namespace zorvik {

namespace {

const char promptText[] = "zorvik> ";

// The end of input came after a partial line, which ran first.
bool inputEnded = false;

volatile sig_atomic_t continued = 0;

void noteContinue(int) { continued = 1; }

void showPrompt()
{
    std::fputs(promptText, promptStream());
    std::fflush(promptStream());
}

// After a stop (Ctrl-Z, then fg) the shell has written over the prompt, so
// it is drawn again; SIGCONT is caught only while a line is read.
class ContinueCaught {
  public:
    ContinueCaught()
    {
        struct sigaction action {};
        action.sa_handler = noteContinue;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGCONT, &action, &saved_);
    }
    ~ContinueCaught() { sigaction(SIGCONT, &saved_, nullptr); }
    ContinueCaught(const ContinueCaught &) = delete;
    ContinueCaught &operator=(const ContinueCaught &) = delete;

  private:
    struct sigaction saved_ {};
};

}  // namespace

const char *lineEditing() { return "none"; }

void openPrompt(Runner &) {}

void closePrompt() {}

bool readPromptLine(std::string &line)
{
    line.clear();
    if (inputEnded)
        return false;
    ContinueCaught caught;
    showPrompt();
    for (;;) {
        if (continued) {
            continued = 0;
            std::fputs(("\r" + std::string(promptText) + line).c_str(), promptStream());
            std::fflush(promptStream());
        }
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
            // A partial line at the end of input (Ctrl-D twice after it) is
            // run before the session ends.
            std::fputs("\n", promptStream());
            inputEnded = got == 0 && !line.empty();
            return inputEnded;
        }
        if (c == '\n')
            return true;
        line += c;
    }
}

void rememberLine(const std::string &) {}

}  // namespace zorvik
