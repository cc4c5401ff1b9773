// The interactive session. Line editing and history come from libedit's
// readline interface, used through its callback form: the program keeps the
// wait for input, so that a Ctrl-C at the prompt clears the line instead of
// ending the program.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <editline/readline.h>

#include "commands.h"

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

// Reads one line with editing. False at the end of input; a signal other
// than SIGINT leaves interruptSignal set and ends the wait too.
bool readCommandLine(std::string &line)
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

}  // namespace

int interactiveSession(Runner &runner)
{
    // The program's own handlers see the signals; libedit only edits.
    rl_catch_signals = 0;
    rl_readline_name = "zorvik";
    using_history();
    std::string line;
    for (;;) {
        if (!readCommandLine(line)) {
            if (interruptSignal == 0)
                std::fputs("\n", stdout);
            break;
        }
        std::optional<Command> command;
        std::string error = parseLine(line, Origin::prompt, true, command);
        if (!command && error.empty())
            continue;
        add_history(line.c_str());
        if (!error.empty()) {
            std::fprintf(stderr, "zorvik: %s\n", error.c_str());
            continue;
        }
        if (command->word == "quit")
            break;
        runner.run(*command);
        if (runner.lost())
            return exitStatus(ErrorKind::connection);
        if (runner.interruption() == SIGINT || interruptSignal == SIGINT)
            interruptSignal = 0;
        if (interruptSignal != 0)
            break;
        // Nothing follows at once at the prompt: a get's file is kept now.
        runner.settle();
        if (runner.lost())
            return exitStatus(ErrorKind::connection);
    }
    return runner.quit();
}

}  // namespace zorvik
