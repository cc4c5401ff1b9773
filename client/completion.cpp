#include "completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <sstream>

#include "commands.h"

namespace zorvik {

namespace {

// A name the line can hold and the terminal can show: printable characters
// of the locale only, so that Tab never puts a control byte into the line
// or onto the screen.
bool printable(const std::string &name)
{
    std::mbstate_t state{};
    const char *p = name.data();
    size_t left = name.size();
    while (left > 0) {
        wchar_t c;
        size_t n = std::mbrtowc(&c, p, left, &state);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || !std::iswprint(c))
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Hidden names only when asked for, as a shell completes them.
bool offered(const std::string &name, const std::string &base)
{
    if (name == "." || name == "..")
        return false;
    return (name[0] != '.' || (!base.empty() && base[0] == '.')) && name.compare(0, base.size(), base) == 0 &&
           printable(name);
}

// fromHome: typed begins with an unquoted ~/, the home directory.
std::vector<std::string> localNames(const std::string &typed, bool fromHome)
{
    size_t slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
    std::string base = typed.substr(dir.size());
    std::vector<std::string> names;
    const char *home = std::getenv("HOME");
    std::string real = fromHome && home != nullptr ? home + dir.substr(1) : dir;
    DIR *d = ::opendir(real.empty() ? "." : real.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!offered(name, base))
            continue;
        struct stat info;
        bool directory = ::stat((real + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        names.push_back(dir + name + (directory ? "/" : ""));
    }
    ::closedir(d);
    return names;
}

// The names in the server's listing (ls -al): each line's name follows the
// mode, the link count, owner, group, size (a device's "major, minor") and
// the date, which is three fields ("Dec 21 04:52") or, in some locales of
// the server, two ("2026-12-21 04:52"). A symbolic link's " -> target" is
// left out; a directory's name gets a '/'.
std::vector<std::string> listedNames(const std::string &listing)
{
    std::vector<std::string> names;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string mode, links, owner, group, size, date;
        if (!(fields >> mode >> links >> owner >> group >> size) || mode.size() < 10)
            continue;
        if (size.back() == ',' && !(fields >> size))
            continue;
        int dateFields = 3;
        if (fields >> date && std::isdigit(static_cast<unsigned char>(date[0])) &&
            date.find('-') != std::string::npos)
            dateFields = 2;
        for (int i = 1; i < dateFields && fields >> date; i++) {
        }
        if (!fields)
            continue;
        std::string name;
        std::getline(fields, name);
        if (name.empty() || name[0] != ' ')
            continue;
        name.erase(0, 1);
        if (mode[0] == 'l') {
            size_t arrow = name.find(" -> ");
            if (arrow != std::string::npos)
                name.erase(arrow);
        }
        if (!name.empty() && name != "." && name != "..")
            names.push_back(name + (mode[0] == 'd' ? "/" : ""));
    }
    return names;
}

// The listings fetched so far, by the cd commands that led to the directory.
std::map<std::vector<std::string>, std::vector<std::string>> remoteListings;

std::vector<std::string> remoteNames(const std::string &typed, Runner &runner)
{
    // The server lists only the session's directory.
    if (typed.find('/') != std::string::npos)
        return {};
    auto cached = remoteListings.find(runner.directories());
    if (cached == remoteListings.end()) {
        std::string listing;
        if (!runner.listing(listing))
            return {};
        cached = remoteListings.emplace(runner.directories(), listedNames(listing)).first;
    }
    std::vector<std::string> names;
    for (const std::string &name : cached->second)
        if (offered(name, typed))
            names.push_back(name);
    return names;
}

}  // namespace

Completion complete(const std::string &line, Runner &runner)
{
    Completion out;
    LineWords split = splitLine(line, Origin::prompt);
    size_t first = line.find_first_not_of(" \t");
    if (split.comment || (first != std::string::npos && line[first] == '!'))
        return out;
    out.typed = split.inWord ? split.last : "";
    out.quote = split.quote;
    if (split.words.empty()) {
        for (const std::string &word : commandWords(Origin::prompt))
            if (word.compare(0, out.typed.size(), out.typed) == 0)
                out.names.push_back(word);
    } else {
        char kind = argumentKind(split.words[0], split.words.size() - 1);
        if (kind == 'L')
            out.names = localNames(out.typed, split.inWord && split.lastPattern.compare(0, 2, "~/") == 0);
        else if (kind == 'R')
            out.names = remoteNames(out.typed, runner);
    }
    std::sort(out.names.begin(), out.names.end());
    return out;
}

void forgetRemoteNames() { remoteListings.clear(); }

std::vector<std::string> keepRemoteNames(const std::vector<std::string> &directories, const std::string &listing)
{
    return remoteListings[directories] = listedNames(listing);
}

std::string shown(const std::string &text) { return printable(text) ? text : visible(text); }

std::string quoteForLine(const std::string &text, char quote)
{
    std::string out;
    for (char c : text) {
        if (quote == '\'' && c == '\'')
            out += "'\\''";  // end the quote, an escaped quote, quote again
        else if (quote == '"' && (c == '"' || c == '\\'))
            out += std::string("\\") + c;
        else if (quote == 0 && std::strchr(" \t\r\\'\"#", c) != nullptr)
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

}  // namespace zorvik
