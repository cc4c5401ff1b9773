// The interactive session: one command a line from the prompt, until quit,
// the end of input or a signal that ends the program.
#include <csignal>
#include <cstdio>

#include "commands.h"
#include "prompt.h"

namespace zorvik {

int interactiveSession(Runner &runner)
{
    openPrompt();
    std::string line;
    int status = -1;
    for (;;) {
        if (!readPromptLine(line)) {
            if (interruptSignal == 0)
                std::fputs("\n", stdout);
            break;
        }
        std::optional<Command> command;
        std::string error = parseLine(line, Origin::prompt, true, command);
        if (!command && error.empty())
            continue;
        rememberLine(line);
        if (!error.empty()) {
            std::fprintf(stderr, "zorvik: %s\n", error.c_str());
            continue;
        }
        if (command->word == "quit")
            break;
        runner.run(*command);
        if (runner.lost()) {
            status = exitStatus(ErrorKind::connection);
            break;
        }
        if (runner.interruption() == SIGINT || interruptSignal == SIGINT)
            interruptSignal = 0;
        if (interruptSignal != 0)
            break;
    }
    closePrompt();
    return status >= 0 ? status : runner.quit();
}

}  // namespace zorvik
