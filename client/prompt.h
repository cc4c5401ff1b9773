// The interactive prompt's line reader: with line editing, history and Tab
// completion where the program was built with libedit, plain lines read in
// the terminal's own line mode otherwise. Either way a Ctrl-C at the prompt
// drops the typed line and shows a fresh prompt, and any other caught
// signal ends the wait.
#pragma once

#include <cstdio>
#include <string>

namespace zorvik {

class Runner;

// What --version says of the prompt: "libedit" or "none".
const char *lineEditing();

// Where the prompt goes: the terminal, even when standard output is
// redirected (standard output when it is the terminal, else standard error
// when that is, else the controlling terminal).
FILE *promptStream();

// Sets the reader up before the first line (runner lists remote names for
// Tab) and puts it away after the last.
void openPrompt(Runner &runner);
void closePrompt();

// Shows the prompt and reads one line. False at the end of input, or when a
// signal other than SIGINT arrived (interruptSignal says which).
bool readPromptLine(std::string &line);

// Adds a line to the history, where there is one.
void rememberLine(const std::string &line);

}  // namespace zorvik
