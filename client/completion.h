// Tab at the interactive prompt: a command word first, then local names for
// the arguments that name local files and remote names (from the server's
// listing of the session's directory, fetched once per directory) for those
// that name files on the server.
#pragma once

#include <string>
#include <vector>

namespace zorvik {

class Runner;

// The word before the cursor and what it may become.
struct Completion {
    std::string typed;               // the word so far, its quoting undone
    char quote = 0;                  // the quote the word is open in, or 0
    std::vector<std::string> names;  // each begins with typed; a directory's ends in '/'
};

// The candidates for the end of line, the text before the cursor.
Completion complete(const std::string &line, Runner &runner);

// Drops the remote listings fetched so far: a command may have changed one.
void forgetRemoteNames();
// The names in a listing of the session's directory, which the cd commands
// in directories led to (a directory's end in '/'); Tab offers them from
// now on.
std::vector<std::string> keepRemoteNames(const std::vector<std::string> &directories, const std::string &listing);

// text as the prompt shows a name: as it is where every character is a
// printable one of the locale, else with every byte outside printable ASCII
// written as \xHH.
std::string shown(const std::string &text);

// text as the line must hold it inside quote (0: outside quotes), so that
// the prompt's parser reads text back.
std::string quoteForLine(const std::string &text, char quote);

}  // namespace zorvik
