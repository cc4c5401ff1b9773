// The installed server run the way the operations guide confines an ad-hoc
// run: under bubblewrap, with /usr read-only, the served directory as the
// only writable path, and nothing else of the host's file system in view.
// The network namespace is shared so that the test reaches it on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Where the sandbox shows the staged install, and the served directory.
const std::string stageInside = "/opt/zorvikserve";
const std::string servedInside = "/srv";

std::string shellQuote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The sandbox without its served directory: /usr and the name-service
// files read-only (so that the client's address is named from /etc/hosts, not
// by a query), the host's top-level links into /usr, a private /proc and a
// minimal /dev, and every namespace but the network's unshared.
std::vector<std::string> sandboxBase()
{
    std::vector<std::string> args = {"bwrap", "--ro-bind", "/usr", "/usr"};
    for (const char *top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        char target[256];
        ssize_t n = readlink(top, target, sizeof target - 1);
        if (n > 0) {
            args.insert(args.end(), {"--symlink", std::string(target, (size_t)n), top});
        } else {
            args.insert(args.end(), {"--ro-bind-try", top, top});
        }
    }
    for (const char *file : {"/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf"})
        args.insert(args.end(), {"--ro-bind-try", file, file});
    args.insert(args.end(), {"--ro-bind", ZORVIK_STAGE, stageInside, "--proc", "/proc", "--dev", "/dev",
                             "--unshare-all", "--share-net", "--die-with-parent", "--new-session"});
    // A sanitized build writes its reports where log_path says; that
    // directory has to be there inside too, or the reports are lost.
    for (const char *variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *options = getenv(variable);
        std::string text = options ? options : "";
        size_t at = text.find("log_path=");
        if (at == std::string::npos)
            continue;
        std::string path = text.substr(at + 9, text.find(':', at) - (at + 9));
        std::string dir = path.substr(0, path.rfind('/'));
        struct stat status;
        if (!dir.empty() && stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            args.insert(args.end(), {"--bind", dir, dir});
    }
    return args;
}

class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override
    {
        zt::TempDir probeDir;
        std::string errors = probeDir.path() + "/bwrap.err";
        std::vector<std::string> probe = sandboxBase();
        probe.insert(probe.end(), {"--bind", probeDir.path(), servedInside, "--remount-ro", "/", "true"});
        int status = zt::runCommand(probe, errors);
        if (status == 127)
            GTEST_SKIP() << "bwrap is not installed (Debian package bubblewrap)";
        if (status != 0)
            GTEST_SKIP() << "bwrap cannot make a sandbox here (exit status " << status
                         << "): " << zt::readFile(errors);

        // The harness runs the wrapper in the server's scratch directory and
        // appends the program and its arguments; the shell binds that
        // directory as the served one.
        std::string script = "exec";
        for (auto &word : sandboxBase())
            script += " " + shellQuote(word);
        script += " --bind \"$PWD\" " + servedInside + " --chdir " + servedInside + " --remount-ro / \"$@\"";
        zt::ServerProcess::Options options;
        options.binary = stageInside + ZORVIK_STAGED_SERVER;
        options.wrapper = {"/bin/sh", "-c", script, "sh"};
        server = std::make_unique<zt::ServerProcess>(options);
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(client.connect(server->port()));
    }

    // Sends a G or P line with a data connection open; the reply. The data
    // connection is closed unread.
    std::optional<std::string> refusedTransfer(const std::string &line)
    {
        int data = zt::openData(client);
        if (data < 0)
            return std::nullopt;
        auto reply = client.request(line);
        close(data);
        return reply;
    }

    std::unique_ptr<zt::ServerProcess> server;
    zt::RawClient client;
};

// Nothing outside the served directory, /usr and the name-service files is
// there to be read, and nothing outside the served directory can be written.
TEST_F(Sandbox, HidesAndProtectsTheRestOfTheFileSystem)
{
    const std::string noSuchFile = "ENo such file or directory\n";
    for (const std::string &path : {std::string("/etc/passwd"), std::string("/etc/shadow"),
                                    server->path("server.log"),
                                    std::string(ZORVIK_STAGE) + ZORVIK_STAGED_SERVER})
        EXPECT_EQ(refusedTransfer("G" + path + "\n"), noSuchFile) << path;

    // The served directory's own files are seen through its inside name.
    EXPECT_EQ(zt::fetch(client, servedInside + "/server.log").has_value(), true);

    for (const char *dir : {"/", "/usr", stageInside.c_str()}) {
        ASSERT_EQ(client.request(std::string("C") + dir + "\n"), "A\n") << dir;
        EXPECT_EQ(refusedTransfer("Pescape\n"), "ERead-only file system\n") << dir;
    }
}

// G, P and L inside the served directory work as outside a sandbox.
TEST_F(Sandbox, ServesTheServedDirectory)
{
    const std::string offered = zt::randomBytes(200 * 1024 + 17, 8);
    zt::writeFile(server->path("offered.bin"), offered);
    EXPECT_EQ(zt::fetch(client, "offered.bin"), offered);
    EXPECT_EQ(zt::fetch(client, servedInside + "/offered.bin"), offered);

    const std::string stored = zt::randomBytes(300 * 1024 + 5, 9);
    EXPECT_EQ(zt::store(client, "stored.bin", stored), "A\n");
    // The next command is read only once the upload has ended.
    EXPECT_EQ(zt::fetch(client, "stored.bin"), stored);
    EXPECT_EQ(zt::readFile(server->path("stored.bin")), stored);

    auto listing = zt::list(client);
    ASSERT_TRUE(listing.has_value());
    EXPECT_NE(listing->find(" offered.bin\n"), std::string::npos) << *listing;
    EXPECT_NE(listing->find(" stored.bin\n"), std::string::npos) << *listing;

    EXPECT_EQ(client.request("Q\n"), "A\n");
    EXPECT_TRUE(server->waitForLineContaining(": Quitting"));
}

}  // namespace
