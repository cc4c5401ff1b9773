// The prompt with line editing and history from libedit's readline
// interface, used through its callback form: the program keeps the wait for
// input, so that a Ctrl-C at the prompt clears the line instead of ending
// the program.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <editline/readline.h>

#include "prompt.h"
#include "socket_io.h"

namespace zorvik {

namespace {

const char prompt[] = "zorvik> ";

// The line the callback hands over; null at the end of input.
char *enteredLine = nullptr;
bool lineDone = false;

void takeLine(char *line)
{
    enteredLine = line;
    lineDone = true;
    // No further input belongs to this line: the prompt is put up again for
    // the next one, after the command has run in the terminal's normal mode.
    rl_callback_handler_remove();
}

}  // namespace

const char *lineEditing() { return "libedit"; }

void openPrompt()
{
    // The program's own handlers see the signals; libedit only edits.
    rl_catch_signals = 0;
    rl_readline_name = "zorvik";
    using_history();
}

void closePrompt() {}

bool readPromptLine(std::string &line)
{
    enteredLine = nullptr;
    lineDone = false;
    rl_callback_handler_install(prompt, takeLine);
    while (!lineDone) {
        if (interruptSignal == SIGINT) {
            // Ctrl-C: the line is dropped, a fresh prompt starts below it.
            interruptSignal = 0;
            rl_replace_line("", 0);
            rl_callback_handler_remove();
            std::fputs("\n", rl_outstream != nullptr ? rl_outstream : stdout);
            rl_callback_handler_install(prompt, takeLine);
            continue;
        }
        if (interruptSignal != 0) {
            rl_callback_handler_remove();
            return false;
        }
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        // A signal that comes just before poll does not interrupt it: look
        // again a few times a second.
        int n = poll(&p, 1, 250);
        if (n < 0 && errno != EINTR) {
            rl_callback_handler_remove();
            return false;
        }
        if (n > 0)
            rl_callback_read_char();
    }
    if (enteredLine == nullptr)
        return false;
    line = enteredLine;
    std::free(enteredLine);
    return true;
}

void rememberLine(const std::string &line) { add_history(line.c_str()); }

}  // namespace zorvik
