// The prompt on libedit's own interface (histedit.h). libedit edits the line
// and keeps the history; the program keeps the wait for input in its own
// read function, so that its signal handlers decide: Ctrl-C drops the line,
// SIGTERM and SIGHUP end the session, a resize or a return from Ctrl-Z
// redraws the line.
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "completion.h"
#include "prompt.h"
#include "socket_io.h"

namespace zorvik {

namespace {

const char promptText[] = "zorvik> ";
constexpr int historySize = 1000;

EditLine *editor = nullptr;
History *history = nullptr;
Runner *lister = nullptr;
std::string historyPath;

// A byte of the line that is no character of the locale: the line is
// refused instead of being run without it.
bool undecodable = false;

volatile sig_atomic_t resized = 0;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t stopAsked = 0;

void noteTerminalSignal(int signal)
{
    if (signal == SIGWINCH)
        resized = 1;
    else if (signal == SIGCONT)
        continued = 1;
    else
        stopAsked = 1;
}

const int terminalSignals[] = {SIGWINCH, SIGCONT, SIGTSTP};
struct sigaction savedActions[3];

// Caught only while a line is read: elsewhere they keep their defaults.
// A SIGTSTP ignored at start stays ignored.
void catchTerminalSignals()
{
    for (int i = 0; i < 3; i++) {
        sigaction(terminalSignals[i], nullptr, &savedActions[i]);
        if (terminalSignals[i] == SIGTSTP && savedActions[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = noteTerminalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(terminalSignals[i], &action, nullptr);
    }
}

void restoreTerminalSignals()
{
    for (int i = 0; i < 3; i++)
        sigaction(terminalSignals[i], &savedActions[i], nullptr);
}

// Draws the prompt and the line again from the start of the cursor's row.
void redraw(EditLine *el)
{
    std::fputs("\r", promptStream());
    el_set(el, EL_REFRESH);
}

// Ctrl-Z: the terminal goes back to its normal mode before the program
// stops, and the line is drawn again once it continues.
void stop(EditLine *el)
{
    el_set(el, EL_PREP_TERM, 0);
    struct sigaction standard {}, caught;
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGTSTP, &standard, &caught);
    std::raise(SIGTSTP);
    sigaction(SIGTSTP, &caught, nullptr);
    continued = 1;
}

// libedit's read function: one character of the locale, 1; the end of
// input, 0; an error or a signal for the program, -1.
int readCharacter(EditLine *el, wchar_t *out)
{
    char bytes[MB_LEN_MAX];
    size_t count = 0;
    for (;;) {
        if (interruptSignal != 0) {
            errno = EINTR;
            return -1;
        }
        if (stopAsked) {
            stopAsked = 0;
            stop(el);
        }
        if (continued) {
            // The terminal's mode may have been changed while stopped.
            continued = 0;
            el_set(el, EL_PREP_TERM, 0);
            el_set(el, EL_PREP_TERM, 1);
            redraw(el);
        }
        if (resized) {
            resized = 0;
            el_resize(el);
            redraw(el);
        }
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        // A signal that comes just before poll does not interrupt it: look
        // again a few times a second.
        int n = poll(&p, 1, 250);
        if (n < 0 && errno != EINTR)
            return -1;
        if (n <= 0)
            continue;
        ssize_t got = ::read(STDIN_FILENO, &bytes[count], 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        count++;
        std::mbstate_t state{};
        size_t length = std::mbrtowc(out, bytes, count, &state);
        if (length == static_cast<size_t>(-2) && count < sizeof bytes)
            continue;
        if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) {
            // Shown as '?', and the line is refused when it is entered.
            undecodable = true;
            *out = L'?';
        }
        return 1;
    }
}

char *promptFunction(EditLine *) { return const_cast<char *>(promptText); }

std::string commonStart(const std::vector<std::string> &names)
{
    std::string common = names.front();
    for (const std::string &name : names) {
        auto end = std::mismatch(common.begin(), common.end(), name.begin(), name.end()).first;
        common.erase(end, common.end());
    }
    return common;
}

// Tab: adds what all candidates share; a single one is finished with a
// blank (a directory with its '/'). With nothing to add, the candidates are
// shown below the line, and the line is drawn again below them.
unsigned char completeWord(EditLine *el, int)
{
    const LineInfo *info = el_line(el);
    Completion c = complete(std::string(info->buffer, info->cursor), *lister);
    if (c.names.empty())
        return CC_ERROR;
    std::string common = commonStart(c.names);
    bool whole = c.names.size() == 1 && common.back() != '/';
    std::string added = quoteForLine(common.substr(c.typed.size()), c.quote);
    if (whole)
        added += c.quote != 0 ? std::string(1, c.quote) + " " : " ";
    if (!added.empty())
        return el_insertstr(el, added.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
    // The redraw starts at the cursor's row: a row of their own keeps them.
    FILE *out = promptStream();
    std::fputs("\n", out);
    for (const std::string &name : c.names)
        std::fprintf(out, "%s  ", name.c_str());
    std::fputs("\n", out);
    return CC_REDISPLAY;
}

// The history's file: $XDG_STATE_HOME/zorvik/history, by default under
// ~/.local/state; none when neither names an absolute directory.
std::string historyFile()
{
    const char *state = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    std::string dir;
    if (state != nullptr && state[0] == '/')
        dir = state;
    else if (home != nullptr && home[0] == '/')
        dir = std::string(home) + "/.local/state";
    else
        return "";
    return dir + "/zorvik/history";
}

// Creates the directories of path that are missing, private to the user.
void makeDirectories(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
}

// Writes the history anew beside its file and moves it into place, so that
// the file is whole at any time and readable by its owner only.
void writeHistory(History *lines)
{
    std::string temporary = historyPath + ".XXXXXX";
    int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return;
    FILE *file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return;
    }
    HistEvent event;
    bool written = ::history(lines, &event, H_SAVE_FP, file) >= 0;
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), historyPath.c_str()) != 0)
        ::unlink(temporary.c_str());
}

// Adds line to the history's file as it is now, under a lock on its
// directory: prompts that run at once keep each other's lines.
void saveHistory(const std::string &line)
{
    if (historyPath.empty())
        return;
    makeDirectories(historyPath);
    Fd directory(::open(historyPath.substr(0, historyPath.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::flock(directory.get(), LOCK_EX) < 0)
        return;
    HistEvent event;
    History *lines = history_init();
    ::history(lines, &event, H_SETSIZE, historySize);
    ::history(lines, &event, H_SETUNIQUE, 1);
    ::history(lines, &event, H_LOAD, historyPath.c_str());
    ::history(lines, &event, H_ENTER, line.c_str());
    writeHistory(lines);
    history_end(lines);
}

}  // namespace

const char *lineEditing() { return "libedit"; }

void openPrompt(Runner &runner)
{
    lister = &runner;
    HistEvent event;
    history = history_init();
    ::history(history, &event, H_SETSIZE, historySize);
    ::history(history, &event, H_SETUNIQUE, 1);
    historyPath = historyFile();
    if (!historyPath.empty())
        ::history(history, &event, H_LOAD, historyPath.c_str());

    FILE *out = promptStream();
    editor = el_init("zorvik", stdin, out, out);
    el_set(editor, EL_EDITOR, "emacs");
    el_set(editor, EL_PROMPT, promptFunction);
    el_set(editor, EL_HIST, ::history, history);
    el_set(editor, EL_GETCFN, readCharacter);
    // Wide strings: libedit keeps these as they are, where it would copy
    // narrow ones and never free the copies.
    el_wset(editor, EL_ADDFN, L"zorvik-complete", L"complete a command or a name", completeWord);
    el_set(editor, EL_BIND, "^I", "zorvik-complete", nullptr);
    // The user's ~/.editrc may bind other keys, Tab included.
    el_source(editor, nullptr);
}

void closePrompt()
{
    el_end(editor);
    editor = nullptr;
    history_end(history);
    history = nullptr;
}

bool readPromptLine(std::string &line)
{
    catchTerminalSignals();
    bool read = false;
    for (;;) {
        undecodable = false;
        // The terminal's editing mode before the prompt is drawn: a key
        // typed after the prompt and before libedit sets it itself would
        // otherwise meet the normal mode, where a Ctrl-D is lost.
        el_set(editor, EL_PREP_TERM, 1);
        int count = 0;
        const char *text = el_gets(editor, &count);
        if (text == nullptr && interruptSignal == SIGINT) {
            // Ctrl-C: the line is dropped, a fresh prompt starts below it.
            interruptSignal = 0;
            std::fputs("\n", promptStream());
            continue;
        }
        if (text == nullptr)
            break;
        line.assign(text, static_cast<size_t>(count));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (undecodable) {
            std::fputs("zorvik: the line holds bytes that are not characters of the locale (LC_CTYPE); "
                       "it was not run\n",
                       stderr);
            continue;
        }
        read = true;
        break;
    }
    restoreTerminalSignals();
    if (!read && interruptSignal == 0)
        std::fputs("\n", promptStream());
    return read;
}

void rememberLine(const std::string &line)
{
    HistEvent event;
    ::history(history, &event, H_ENTER, line.c_str());
    saveHistory(line);
}

}  // namespace zorvik
