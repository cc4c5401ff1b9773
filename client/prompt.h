// The interactive prompt's line reader: with line editing and history where
// the program was built with libedit, plain lines otherwise. Either way a
// Ctrl-C at the prompt drops the typed line and shows a fresh prompt, and
// any other caught signal ends the wait.
#pragma once

#include <string>

namespace zorvik {

// What --version says of the prompt: "libedit" or "none".
const char *lineEditing();

// Sets the reader up before the first line and puts it away after the last.
void openPrompt();
void closePrompt();

// Shows the prompt and reads one line. False at the end of input, or when a
// signal other than SIGINT arrived (interruptSignal says which).
bool readPromptLine(std::string &line);

// Adds a line to the history, where there is one.
void rememberLine(const std::string &line);

}  // namespace zorvik
