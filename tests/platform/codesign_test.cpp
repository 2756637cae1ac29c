/*
 * Exercises the codesign policy code against real files, sockets and processes: how a policy file
 * becomes settings, whether a connected peer is accepted as a client, and whether a program path
 * passes checkProgram. For the client tests, PeerListener accepts a connection, credentialsOf
 * reads the kernel's view of the other end, and satisfiesRequirement judges that identity against
 * a policy file the fixture wrote. The peer is this process itself, a forked child, or a copy of
 * this binary that turns into a client during static initialisation when an environment variable
 * is set. Owners and modes are part of what is judged, so the fixture builds a new folder tree
 * with explicit modes for each test. Cases that need another owner or uid are left out or skipped
 * without root.
 */
#include "platform/codesign/Policy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"

#ifndef SO_PEERGROUPS
// Fallback for headers that lack the constant. The number is the one in Linux's generic socket
// header, so an architecture with its own numbering has to get it from the system headers.
#define SO_PEERGROUPS 59
#endif

// POSIX leaves this declaration to the program. spawnPeer copies the list so that an executed peer
// keeps the environment of the test run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace codesign = platform::codesign;
using platform::ErrorPtr;
using platform::Value;
using platform::xpc::PeerCredentials;

// Carries the listener's socket name from spawnPeer to kPeerMode in the executed copy. A test run
// started with this variable already set would become a peer and run no tests.
constexpr const char* kPeerVariable = "TWK_CODESIGN_TEST_PEER";

// Builds a Linux abstract-namespace address: the first byte of sun_path stays zero and the name
// follows without a terminator. The length therefore has to be exact, since trailing zero bytes
// would count as part of the name. With sun_path at offset 2, a 10-character name gives 2 + 1 + 10
// = 13.
sockaddr_un abstractAddress(const char* name, socklen_t* length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // On Linux sun_path holds 108 bytes, so at most 107 remain after the leading zero. A longer
    // name is cut without an error, but listener and client both come through here and cut it
    // alike.
    const size_t n = std::min(std::strlen(name), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name, n);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

// A client for the tests: connects to the abstract socket, says one byte, and stays until the test
// hangs up. Only system calls, so a forked child of this threaded process may run it.
[[noreturn]] void runPeer(const char* name) {
    ::alarm(30);  // never outlives a test that lost track of it
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each failing step has its own exit code, which reaches the test through waitpid. _exit is
    // used so that a forked child neither flushes the parent's buffered output a second time nor
    // runs its exit handlers.
    if (fd < 0) ::_exit(3);
    socklen_t length = 0;
    sockaddr_un addr = abstractAddress(name, &length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) ::_exit(4);
    char c = 'x';
    if (::write(fd, &c, 1) != 1) ::_exit(5);
    // Blocks until the test closes its end, when read returns 0. Staying alive matters because
    // credentialsOf looks the process up under /proc after the connection is made.
    while (::read(fd, &c, 1) > 0) {
    }
    ::_exit(0);
}

// A copy of this binary started with the variable set is a peer, not a test run.
[[maybe_unused]] const bool kPeerMode = [] {
    // Runs while statics are initialised, ahead of the test runner, and runPeer does not return.
    // The stored false has no meaning; the variable exists so that this code runs.
    if (const char* name = std::getenv(kPeerVariable); name != nullptr) runPeer(name);
    return false;
}();

// Identity of the process at the other end, taken as the helper's accept does.
PeerCredentials credentialsOf(int fd) {
    // Filled in step by step. When a step fails, failure names it and the function returns at
    // once, so earlier fields are set and later ones keep their defaults. Check failure before
    // relying on the rest.
    PeerCredentials c;
    ucred uc{};
    socklen_t length = sizeof uc;
    // For a connected stream socket the kernel reports the identity recorded when the peer called
    // connect. This is why the child in spawnPeer changes its groups and uid before it connects.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &length) != 0) {
        c.failure = "SO_PEERCRED";
        return c;
    }
    c.pid = uc.pid;
    c.uid = uc.uid;
    c.gid = uc.gid;
    std::vector<gid_t> groups(256);
    // The length is in bytes both ways: 256 entries of 4 bytes offer 1024, and three groups come
    // back as 12, which the resize below turns into 3. A peer with more than 256 groups makes the
    // call fail and is reported as a failure.
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
        c.failure = "SO_PEERGROUPS";
        return c;
    }
    groups.resize(length / sizeof(gid_t));
    c.groups = groups;
    const std::string proc = fmt::format("/proc/{}/exe", c.pid);
    std::error_code ec;
    // The error_code overload turns a peer that has already exited into a recorded failure instead
    // of an exception.
    fs::path exe = fs::read_symlink(proc, ec);
    if (ec) {
        c.failure = "readlink";
        return c;
    }
    struct stat st {};
    // Stats the /proc link and not the path read from it. The link leads to the file the process
    // is really running, even if another file has since been put at that path, so owner and mode
    // belong to the running program.
    if (::stat(proc.c_str(), &st) != 0) {
        c.failure = "stat";
        return c;
    }
    c.executable = exe;
    c.executableOwner = st.st_uid;
    c.executableMode = st.st_mode;
    return c;
}

// An abstract-namespace listener, so a client under any uid can reach it.
class PeerListener {
public:
    PeerListener() {
        // Counter and pid together keep names apart: listeners in one process get suffixes 0, 1, 2
        // and so on, and test processes running side by side differ in pid. Abstract names vanish
        // with their socket, so there is no file to remove.
        static std::atomic<int> counter{0};
        name_ = fmt::format("twk-codesign-test-{}-{}", ::getpid(), counter++);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        sockaddr_un addr = abstractAddress(name_.c_str(), &length);
        // A constructor cannot use the ASSERT macros, so trouble is recorded and the object lives
        // on. If no socket was made, fd_ is -1, which poll ignores; acceptOne then waits out its
        // 10 s and returns -1.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd_, 4) != 0) {
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        }
    }
    ~PeerListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor, and a copy would close it a second time.
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    const std::string& name() const { return name_; }

    // One accepted connection within 10 s; -1 otherwise.
    int acceptOne() {
        pollfd p{fd_, POLLIN, 0};
        // A timeout gives 0 and an error, including an interrupting signal, gives -1; both count
        // as no connection. The descriptor handed back belongs to the caller, who must close it.
        if (::poll(&p, 1, 10'000) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    std::string name_;
    int fd_ = -1;
};

// This process's own credentials, through a real connection to itself.
PeerCredentials ownCredentials() {
    PeerListener listener;
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_un addr = abstractAddress(listener.name().c_str(), &length);
    // One thread can play both ends because connect on a local stream socket completes once the
    // connection is queued in the backlog, before accept is called. EXPECT is used since ASSERT
    // needs a function that returns void.
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), length), 0) << std::strerror(errno);
    int server = listener.acceptOne();
    EXPECT_GE(server, 0);
    PeerCredentials c = server >= 0 ? credentialsOf(server) : PeerCredentials{};
    if (server >= 0) ::close(server);
    ::close(client);
    return c;
}

// A client in a child process: optionally with other supplementary groups, another uid, or running
// another program (a copy of this binary, which turns into a peer through kPeerVariable).
struct PeerSpec {
    // Absent and empty differ: absent leaves the parent's supplementary groups in place, while an
    // empty list drops them all. Setting either kind of list needs root.
    std::optional<std::vector<gid_t>> groups;
    std::optional<uid_t> uid;
    // When absent, the forked child acts as the peer itself, so its executable is this test
    // binary.
    std::optional<fs::path> program;
};

// Starts a peer, waits for its one byte, reads its credentials while it is alive, then hangs up
// and reaps it. Returns nothing, with a failure already recorded, if fork fails or the peer does
// not get as far as sending its byte.
std::optional<PeerCredentials> spawnPeer(const PeerSpec& spec) {
    PeerListener listener;
    // Everything the child needs is made before fork.
    const std::string programText = spec.program ? spec.program->native() : std::string();
    // envp, argv and name hold bare pointers into strings owned by this function. These must stay
    // alive and unchanged until the child has called execve or copied the name into its address.
    const std::string variable = fmt::format("{}={}", kPeerVariable, listener.name());
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(variable.c_str()));
    // execve finds the end of the list by this null entry.
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(programText.c_str()), nullptr};
    const std::vector<gid_t> groups = spec.groups.value_or(std::vector<gid_t>{});
    const char* name = listener.name().c_str();

    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return std::nullopt;
    }
    // The child leaves through _exit or execve, so it does not return into the test code or run
    // this function's destructors. The alarm set here also survives execve and covers the time
    // until runPeer sets its own.
    if (pid == 0) {
        ::alarm(30);
        // Groups go first: once setuid has given up root, setgroups would be refused. The primary
        // gid is not touched, so a child under another uid still has the parent's gid.
        if (spec.groups && ::setgroups(groups.size(), groups.data()) != 0) ::_exit(10);
        if (spec.uid && ::setuid(*spec.uid) != 0) ::_exit(11);
        if (spec.program) {
            ::execve(programText.c_str(), argv, envp.data());
            ::_exit(12);
        }
        runPeer(name);
    }

    std::optional<PeerCredentials> out;
    // With an executed program the connection is made after execve, so the executable seen through
    // /proc is that program and not this binary. If nothing connects, the waitpid below still
    // ends, because the alarm kills a stuck child.
    int fd = listener.acceptOne();
    if (fd >= 0) {
        char c = 0;
        // A peer that dies before writing makes read return 0, and out stays empty.
        if (::read(fd, &c, 1) == 1) out = credentialsOf(fd);  // the peer is connected and running
        ::close(fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The message prints the raw wait status, where the exit code sits in the second byte: a peer
    // that could not connect exits with 4 and shows as 1024. A child ended by its alarm fails the
    // WIFEXITED half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
    EXPECT_TRUE(out.has_value()) << "the peer never connected";
    return out;
}

// Turns a gid into a name, because the policy lists groups by name. getgrgid_r reports an unknown
// gid as success with a null result, so both values are checked. gr_name points into the local
// buffer and has to be copied out before returning.
std::optional<std::string> groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* result = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) return std::nullopt;
    return std::string(result->gr_name);
}

bool isRoot() { return ::geteuid() == 0; }

// The inner scope closes the stream, so the text is on file before anyone reads it. The explicit
// chmod is needed because the umask would strip bits at creation, and a file that already exists
// keeps its old mode. A failed ASSERT here leaves this helper only, not the calling test.
void writeText(const fs::path& p, const std::string& text, mode_t mode) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// uids takes values and not integers so that a test can put the wrong type in the list, such as a
// uid written as a string.
Value clientsPolicy(const std::vector<Value>& uids, const std::vector<std::string>& groups,
                    const std::vector<std::string>& executables) {
    return Value{{"clients", {{"uids", uids}, {"groups", groups}, {"executables", executables}}}};
}

// Gives each test its own tree with etc/tarnwick and bin but no policy file; tests write that
// themselves. A fatal failure in SetUp keeps the test body from running, while TearDown still
// does.
class CodesignFixture : public testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp needs the six X characters at the end and overwrites them in place, so the
        // string must be writable and is read back afterwards as the folder's name.
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/codesign-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        // Parents come before children, since create_directory makes one level at a time. The
        // chmod makes the modes independent of the umask: under 002 the folders would be 0775, a
        // mode that the authorisation table expects to be refused.
        for (const fs::path& dir : {root_ / "etc", root_ / "etc/tarnwick", root_ / "bin"}) {
            fs::create_directory(dir);
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        }
        policy_ = root_ / "etc/tarnwick/tarnwick-ctl.json";
        // The resolved path of the running test binary, in the form that credentialsOf reports for
        // a peer running it.
        self_ = fs::canonical("/proc/self/exe");
    }
    void TearDown() override {
        // Clean-up errors are swallowed so that TearDown does not throw over a leftover file.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void writePolicy(const Value& v, mode_t mode = 0644) { writeText(policy_, v.dump(), mode); }

    // A copy of this binary at `to`, with the given mode.
    void copySelf(const fs::path& to, mode_t mode) {
        fs::copy_file(self_, to, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod(to.c_str(), mode), 0);
    }

    fs::path root_;
    // Matches what policyFilePath returns once systemRoot is root_, so tests can use either the
    // path or the process-wide default.
    fs::path policy_;
    fs::path self_;
};

// Suites are named after the module so that a "codesign" test filter finds them.
using codesignPolicyTest = CodesignFixture;
using codesignRequirementTest = CodesignFixture;
using codesignCheckProgramTest = CodesignFixture;

// --- the settings read once at start ---

TEST_F(codesignPolicyTest, LoadTakesKeysOrDefaults) {
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.systemRoot = root_;
    platform::paths::ScopedRoots scope(roots);
    EXPECT_EQ(codesign::policyFilePath(), policy_);

    struct Expect {
        fs::path socket, stateDir, logDir, runDir, networkPreferences;
        std::string apply;
        fs::path openvpn, stunnel, openssl;
    };
    // Sockets, state, logs and run files are expected below the system root, while the three
    // program paths are expected without that prefix.
    const Expect defaults{root_ / "run/tarnwick-ctl.sock",
                          root_ / "var/lib/tarnwick",
                          root_ / "var/log/tarnwick",
                          root_ / "run/tarnwick-ctl",
                          root_ / "var/lib/tarnwick/network-preferences.json",
                          "system",
                          "/usr/sbin/openvpn",
                          "/usr/bin/stunnel",
                          "/usr/bin/openssl"};
    // The clients lists mix good and bad entries on purpose. Of the five uids just 7 is expected
    // to survive, and of the groups just "g". These drop without a warning; the relative path
    // "rel" accounts for the single one expected.
    const Value everyKey{
        {"socket", "/srv/s.sock"},
        {"state_dir", "/srv/state"},
        {"log_dir", "/srv/log"},
        {"run_dir", "/srv/run"},
        {"network_preferences", "/srv/np.json"},
        {"apply", "none"},
        {"openvpn", "/opt/openvpn"},
        {"stunnel", "/opt/stunnel"},
        {"openssl", "/opt/openssl"},
        {"clients", {{"uids", {7, "8", true, -1, 9.5}}, {"groups", {"g", 3}}, {"executables", {"/x", "rel"}}}}};
    const Expect written{"/srv/s.sock", "/srv/state",   "/srv/log",     "/srv/run",    "/srv/np.json",
                         "none",        "/opt/openvpn", "/opt/stunnel", "/opt/openssl"};

    struct Row {
        const char* name;
        std::optional<Value> content;  // none: no file
        mode_t mode;
        bool usable;
        Expect expect;
        size_t warnings;
    };
    // Only stunnel differs from the defaults. The row shows that one good key is taken while a
    // relative socket, a numeric log_dir and an unknown apply beside it fall back to their own
    // defaults, with the file still usable.
    Expect mixed = defaults;
    mixed.stunnel = "/opt/stunnel";
    const std::vector<Row> rows{
        {"no file", std::nullopt, 0644, false, defaults, 0},
        {"every key", everyKey, 0644, true, written, 1},
        {"unsafe file keeps every default", everyKey, 0664, false, defaults, 0},
        {"relative paths, wrong types, unknown apply",
         Value{{"socket", "run/x.sock"},
               {"log_dir", 5},
               {"state_dir", ""},
               {"apply", "bogus"},
               {"stunnel", "/opt/stunnel"}},
         0644, true, mixed, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // Removes what the previous row left, so that the row without content really meets a
        // missing file.
        fs::remove(policy_, ec);
        if (row.content) writePolicy(*row.content, row.mode);

        const codesign::Policy p = codesign::Policy::load(codesign::policyFilePath());
        EXPECT_EQ(p.file(), policy_);
        EXPECT_EQ(p.usable(), row.usable);
        // reason is expected to be empty exactly when the policy is usable; warnings are counted
        // separately and do not make a file unusable.
        EXPECT_EQ(p.reason().empty(), row.usable) << p.reason();
        EXPECT_EQ(p.warnings().size(), row.warnings);
        EXPECT_EQ(p.socket(), row.expect.socket);
        EXPECT_EQ(p.stateDir(), row.expect.stateDir);
        EXPECT_EQ(p.logDir(), row.expect.logDir);
        EXPECT_EQ(p.runDir(), row.expect.runDir);
        EXPECT_EQ(p.networkPreferences(), row.expect.networkPreferences);
        EXPECT_EQ(p.apply(), row.expect.apply);
        EXPECT_EQ(p.program("openvpn"), row.expect.openvpn);
        EXPECT_EQ(p.program("stunnel"), row.expect.stunnel);
        EXPECT_EQ(p.program("openssl"), row.expect.openssl);
        EXPECT_EQ(p.program("bash"), std::nullopt);
    }

    // "clients": integers only for uids, names for groups, absolute paths for executables.
    writePolicy(everyKey);
    const codesign::Policy p = codesign::Policy::load(policy_);
    EXPECT_EQ(p.clients().uids, std::vector<uid_t>{7});
    EXPECT_EQ(p.clients().groups, std::vector<std::string>{"g"});
    EXPECT_EQ(p.clients().executables, std::vector<fs::path>{"/x"});
    // ASSERT guards the index on the next line, which would be out of range with no warnings.
    ASSERT_EQ(p.warnings().size(), 1u);
    EXPECT_NE(p.warnings()[0].find("\"rel\""), std::string::npos) << p.warnings()[0];
}

// parse makes of a text what load makes of a file holding it; the file checks are load's alone.
TEST_F(codesignPolicyTest, ParseIsLoadWithoutTheFileChecks) {
    // Compares what the two policies expose through their accessors. EXPECT lets one run report
    // several differences at once.
    auto expectSame = [](const codesign::Policy& a, const codesign::Policy& b) {
        EXPECT_EQ(a.file(), b.file());
        EXPECT_EQ(a.usable(), b.usable());
        EXPECT_EQ(a.reason(), b.reason());
        EXPECT_EQ(a.warnings(), b.warnings());
        EXPECT_EQ(a.socket(), b.socket());
        EXPECT_EQ(a.stateDir(), b.stateDir());
        EXPECT_EQ(a.logDir(), b.logDir());
        EXPECT_EQ(a.runDir(), b.runDir());
        EXPECT_EQ(a.networkPreferences(), b.networkPreferences());
        EXPECT_EQ(a.apply(), b.apply());
        for (const char* name : {"openvpn", "stunnel", "openssl"}) EXPECT_EQ(a.program(name), b.program(name));
        EXPECT_EQ(a.clients().uids, b.clients().uids);
        EXPECT_EQ(a.clients().groups, b.clients().groups);
        EXPECT_EQ(a.clients().executables, b.clients().executables);
    };
    // Holds two relative paths, for log_dir and in executables, so that the comparison of warnings
    // has something to compare.
    const std::string everyKey =
        Value{{"socket", "/srv/s.sock"}, {"log_dir", "rel"}, {"apply", "none"}, {"openvpn", "/opt/openvpn"},
              {"clients", {{"uids", {7}}, {"groups", {"g"}}, {"executables", {"/x", "rel"}}}}}
            .dump();
    struct Row {
        const char* name;
        std::string text;
        bool usable;
        const char* reasonPart;
    };
    // The deep row is balanced JSON, 40 opening and 40 closing brackets, yet it is expected to be
    // refused as malformed: the parser has to stop at a nesting depth below 40.
    const std::vector<Row> rows{
        {"keys and warnings", everyKey, true, ""},
        {"empty", "", false, "malformed JSON"},
        {"cut short", "{\"socket\": ", false, "malformed JSON"},
        {"not an object", "[1]", false, "not a JSON object"},
        {"too deep", std::string(40, '[') + std::string(40, ']'), false, "malformed JSON"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeText(policy_, row.text, 0644);
        const codesign::Policy parsed = codesign::Policy::parse(policy_, row.text);
        EXPECT_EQ(parsed.usable(), row.usable);
        EXPECT_NE(parsed.reason().find(row.reasonPart), std::string::npos) << parsed.reason();
        expectSame(parsed, codesign::Policy::load(policy_));
    }

    // The text that was usable a moment ago now sits in a group-writable file, so a refusal can
    // come from the mode alone.
    writeText(policy_, everyKey, 0664);
    const codesign::Policy loaded = codesign::Policy::load(policy_);
    EXPECT_FALSE(loaded.usable());
    EXPECT_NE(loaded.reason().find("writable"), std::string::npos) << loaded.reason();
    EXPECT_TRUE(codesign::Policy::parse(policy_, everyKey).usable());
}

// --- the authorised-client requirement ---

TEST_F(codesignRequirementTest, AuthorisationTable) {
    // The rows are built from this identity, so it is first checked against what the process knows
    // about itself. A wrong uid or path here would make refusals below look right for the wrong
    // reason.
    const PeerCredentials self = ownCredentials();
    ASSERT_TRUE(self.failure.empty()) << self.failure;
    ASSERT_EQ(self.pid, ::getpid());
    ASSERT_EQ(self.uid, ::getuid());
    ASSERT_EQ(self.executable, self_);
    const Value uid = self.uid;
    const std::string exe = self_.native();
    const std::optional<std::string> ownGroup = groupName(self.gid);
    // A policy that accepts this process. Many rows start from it and spoil one thing, which ties
    // the refusal to that one thing.
    const Value accepting = clientsPolicy({uid}, {}, {exe});

    struct Row {
        std::string name;
        std::function<void()> setup;
        bool accepted;
        // Separates a policy file that cannot be used from a usable one that does not list the
        // peer. In both cases the peer is refused.
        bool policyProblem;
        std::string reasonPart;
    };
    // The first rows concern the file and its folder, the later ones its clients section. A FIFO
    // has no writer here, so a plain blocking open ahead of the type check would hang the test.
    std::vector<Row> rows{
        {"no file", [] {}, false, true, "No such file"},
        {"symbolic link",
         [&] {
             // The link's target is an ordinary 0644 file with accepting content, which leaves the
             // link itself as the ground for refusal.
             writeText(root_ / "real.json", accepting.dump(), 0644);
             fs::create_symlink(root_ / "real.json", policy_);
         },
         false, true, "symbolic link"},
        {"mode 0664", [&] { writePolicy(accepting, 0664); }, false, true, "writable"},
        {"mode 0646", [&] { writePolicy(accepting, 0646); }, false, true, "writable"},
        {"folder mode 0775",
         [&] {
             // The file is in order here, but write access to its folder is enough to replace it,
             // so the folder's mode counts as well.
             writePolicy(accepting);
             ::chmod(policy_.parent_path().c_str(), 0775);
         },
         false, true, "folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(policy_.c_str(), 0644), 0); }, false, true, "regular"},
        {"malformed JSON", [&] { writeText(policy_, "{\"clients\": {\"uids\": [", 0644); }, false, true, "malformed"},
        {"not an object", [&] { writeText(policy_, "[1]", 0644); }, false, true, "object"},
        {"no clients",
         [&] {
             writePolicy(Value{{"socket", "/run/x.sock"}});
         },
         false, false, "not listed"},
        {"uids as a string",
         [&] {
             writePolicy(
                 Value{{"clients", {{"uids", std::to_string(self.uid)}, {"executables", Value::array({exe})}}}});
         },
         false, false, "not listed"},
        {"uid as a string of digits", [&] { writePolicy(clientsPolicy({std::to_string(self.uid)}, {}, {exe})); }, false,
         false, "not listed"},
        {"uid listed, executable not listed", [&] { writePolicy(clientsPolicy({uid}, {}, {"/usr/bin/env"})); }, false,
         false, "executable is not listed"},
        {"executable listed, neither uid nor group",
         [&] { writePolicy(clientsPolicy({self.uid + 1}, {"twk-no-such-group"}, {exe})); }, false, false, "not listed"},
        {"uid and executable", [&] { writePolicy(accepting); }, true, false, ""},
        {"executable listed through a symbolic link",
         [&] {
             // The peer's executable is reported as the resolved path and the policy names the
             // link. Acceptance shows that listed paths are resolved before they are compared.
             fs::create_symlink(self_, root_ / "bin/link");
             writePolicy(clientsPolicy({uid}, {}, {(root_ / "bin/link").native()}));
         },
         true, false, ""},
    };
    if (isRoot()) {
        // Giving a file to another uid takes root, so this row and the next are added only then.
        rows.push_back({"file owned by uid 65534",
                        [&] {
                            writePolicy(accepting);
                            ASSERT_EQ(::chown(policy_.c_str(), 65534, 65534), 0);
                        },
                        false, true, "owned by uid 65534"});
        rows.push_back({"folder owned by uid 65534",
                        [&] {
                            writePolicy(accepting);
                            ASSERT_EQ(::chown(policy_.parent_path().c_str(), 65534, 65534), 0);
                        },
                        false, true, "folder is owned by uid 65534"});
    }
    if (ownGroup) {
        // The kernel reports the primary gid apart from the supplementary groups. With no uid
        // listed, acceptance has to come from that primary gid.
        rows.push_back({"group of the primary gid and executable",
                        [&] { writePolicy(clientsPolicy({}, {*ownGroup}, {exe})); }, true, false, ""});
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // Rows change shared state, so file, link, folder owner and folder mode are put back
        // before each setup. remove takes away a symbolic link itself and leaves its target alone.
        fs::remove(policy_, ec);
        fs::remove(root_ / "bin/link", ec);
        ASSERT_EQ(::chown(policy_.parent_path().c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(policy_.parent_path().c_str(), 0755), 0);
        row.setup();

        const codesign::Decision d = codesign::satisfiesRequirement(self, policy_);
        EXPECT_EQ(d.accepted, row.accepted) << d.reason;
        EXPECT_EQ(d.policyProblem, row.policyProblem) << d.reason;
        EXPECT_EQ(d.reason.empty(), row.accepted) << d.reason;
        EXPECT_NE(d.reason.find(row.reasonPart), std::string::npos) << d.reason;
    }
}

TEST_F(codesignRequirementTest, FailedIdentityIsRefusedUnderAnAcceptingPolicy) {
    const PeerCredentials self = ownCredentials();
    ASSERT_TRUE(self.failure.empty()) << self.failure;
    // A listed file whose name looks like the one the kernel gives a deleted executable.
    const fs::path deleted = root_ / "bin/tool (deleted)";
    writeText(deleted, "#!/bin/false\n", 0755);
    // Both paths are listed, so refusing the "(deleted)" one cannot be put down to a missing
    // entry. The check below first proves that the unchanged identity passes.
    writePolicy(clientsPolicy({self.uid}, {}, {self_.native(), deleted.native()}));
    ASSERT_TRUE(codesign::satisfiesRequirement(self, policy_).accepted);

    struct Row {
        const char* name;
        std::function<void(PeerCredentials&)> change;
    };
    const std::vector<Row> rows{
        {"pid 0", [](PeerCredentials& c) { c.pid = 0; }},
        {"no executable", [](PeerCredentials& c) { c.executable.reset(); }},
        {"a failed step", [](PeerCredentials& c) { c.failure = "the peer hung up before its pid was pinned"; }},
        {"deleted executable", [&](PeerCredentials& c) { c.executable = deleted; }},
        {"executable file not examined", [](PeerCredentials& c) { c.executableMode.reset(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row spoils a fresh copy, so changes do not add up. policyProblem must stay false
        // because the policy file is in order and the fault lies with the peer.
        PeerCredentials c = self;
        row.change(c);
        const codesign::Decision d = codesign::satisfiesRequirement(c, policy_);
        EXPECT_FALSE(d.accepted);
        EXPECT_FALSE(d.policyProblem);
        EXPECT_FALSE(d.reason.empty());
    }
}

TEST_F(codesignRequirementTest, ClientsAreReadAfreshAtEachCall) {
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.systemRoot = root_;
    platform::paths::ScopedRoots scope(roots);
    const PeerCredentials self = ownCredentials();
    const Value accepting = clientsPolicy({self.uid}, {}, {self_.native()});

    writePolicy(accepting);
    // Taken before the file is rewritten. The calls without a path below must follow the file as
    // it is at that moment, not this object.
    const codesign::Policy loaded = codesign::Policy::load(codesign::policyFilePath());
    EXPECT_TRUE(codesign::satisfiesRequirement(self).accepted);

    writePolicy(clientsPolicy({self.uid + 1}, {}, {self_.native()}));
    EXPECT_FALSE(codesign::satisfiesRequirement(self).accepted);

    writePolicy(accepting);
    EXPECT_TRUE(codesign::satisfiesRequirement(self).accepted);

    // Only the mode changes and the content still accepts this process, so the refusal shows that
    // the file checks are repeated at each call too. Restoring 0644 is enough to be accepted
    // again.
    ASSERT_EQ(::chmod(policy_.c_str(), 0664), 0);
    const codesign::Decision d = codesign::satisfiesRequirement(self);
    EXPECT_FALSE(d.accepted);
    EXPECT_TRUE(d.policyProblem);

    ASSERT_EQ(::chmod(policy_.c_str(), 0644), 0);
    EXPECT_TRUE(codesign::satisfiesRequirement(self).accepted);
    EXPECT_EQ(loaded.clients().uids, std::vector<uid_t>{self.uid});  // the start-up reading is a snapshot
}

TEST_F(codesignRequirementTest, SupplementaryGroupIsAccepted) {
    const std::string exe = self_.native();
    PeerCredentials peer;
    gid_t extra = 0;
    std::string extraName;
    if (isRoot()) {
        // A child with one named supplementary group that is not its gid.
        for (gid_t candidate : {gid_t{65534}, gid_t{1}, gid_t{100}, gid_t{4}}) {
            if (auto name = groupName(candidate); name && candidate != ::getgid()) {
                extra = candidate;
                extraName = *name;
                break;
            }
        }
        ASSERT_FALSE(extraName.empty()) << "no named group to use";
        auto c = spawnPeer({.groups = std::vector<gid_t>{extra}, .uid = std::nullopt, .program = std::nullopt});
        ASSERT_TRUE(c.has_value());
        peer = *c;
    } else {
        peer = ownCredentials();
        // Without root the groups cannot be chosen, so one that the process already has is used,
        // and the test is skipped if none fits.
        for (gid_t g : peer.groups) {
            if (auto name = groupName(g); name && g != peer.gid) {
                extra = g;
                extraName = *name;
                break;
            }
        }
        if (extraName.empty()) GTEST_SKIP() << "this process has no named supplementary group";
    }
    ASSERT_TRUE(peer.failure.empty()) << peer.failure;
    // Rules out a match through the primary gid, which would pass without touching the
    // supplementary list.
    ASSERT_NE(peer.gid, extra);
    ASSERT_NE(std::find(peer.groups.begin(), peer.groups.end(), extra), peer.groups.end());

    writePolicy(clientsPolicy({}, {extraName}, {exe}));
    const codesign::Decision d = codesign::satisfiesRequirement(peer, policy_);
    EXPECT_TRUE(d.accepted) << d.reason;

    // The same policy without the group must refuse, which shows that the group was what let the
    // peer in.
    writePolicy(clientsPolicy({}, {}, {exe}));
    EXPECT_FALSE(codesign::satisfiesRequirement(peer, policy_).accepted);
}

// A running copy of this binary: refused under a path that is not listed, accepted where it is listed,
// refused again when its file is group-writable or (as root) owned by someone else.
TEST_F(codesignRequirementTest, CopiedBinaryIsJudgedByItsOwnPath) {
    const fs::path copy = root_ / "bin/copy";
    copySelf(copy, 0755);
    const Value uid = ::getuid();

    struct Row {
        const char* name;
        std::function<void()> setup;
        bool listCopy;
        bool accepted;
        std::string reasonPart;
    };
    std::vector<Row> rows{
        {"unlisted copy", [] {}, false, false, "executable is not listed"},
        {"listed copy", [] {}, true, true, ""},
        {"listed copy, group-writable", [&] { ::chmod(copy.c_str(), 0775); }, true, false, "writable"},
    };
    if (isRoot()) {
        rows.push_back({"listed copy owned by nobody", [&] { ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0); }, true,
                        false, "owned by uid 65534"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Undoes the previous row's owner and mode changes before the next setup.
        ASSERT_EQ(::chown(copy.c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
        row.setup();
        // The original binary is listed in each row, so the unlisted copy shows that identical
        // content does not count; the path does.
        std::vector<std::string> executables{self_.native()};
        if (row.listCopy) executables.push_back(copy.native());
        writePolicy(clientsPolicy({uid}, {}, executables));

        auto peer = spawnPeer({.groups = std::nullopt, .uid = std::nullopt, .program = copy});
        ASSERT_TRUE(peer.has_value());
        ASSERT_TRUE(peer->failure.empty()) << peer->failure;
        EXPECT_EQ(peer->executable, copy);
        EXPECT_EQ(peer->uid, ::getuid());
        const codesign::Decision d = codesign::satisfiesRequirement(*peer, policy_);
        EXPECT_EQ(d.accepted, row.accepted) << d.reason;
        EXPECT_FALSE(d.policyProblem);
        EXPECT_NE(d.reason.find(row.reasonPart), std::string::npos) << d.reason;
    }
}

// Root only: a forked child drops to uid 65534 before connecting.
TEST_F(codesignRequirementTest, ChildUnderAnotherUidIsRefused) {
    if (!isRoot()) GTEST_SKIP() << "needs root to change uid";
    // Accepts root running this binary. The child below runs the same executable, so its uid is
    // what the refusal rests on.
    writePolicy(clientsPolicy({::getuid()}, {}, {self_.native()}));
    ASSERT_TRUE(codesign::satisfiesRequirement(ownCredentials(), policy_).accepted);

    auto peer = spawnPeer({.groups = std::vector<gid_t>{}, .uid = uid_t{65534}, .program = std::nullopt});
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(peer->failure.empty()) << peer->failure;
    EXPECT_EQ(peer->uid, 65534u);
    EXPECT_EQ(peer->executable, self_);
    const codesign::Decision d = codesign::satisfiesRequirement(*peer, policy_);
    EXPECT_FALSE(d.accepted);
    EXPECT_FALSE(d.policyProblem);
    EXPECT_NE(d.reason.find("uid 65534"), std::string::npos) << d.reason;
}

// --- programs root may run ---

TEST_F(codesignCheckProgramTest, Table) {
    const fs::path good = root_ / "bin/good";
    writeText(good, "#!/bin/false\n", 0755);
    struct Row {
        std::string name;
        std::function<fs::path()> setup;
        bool passes;
        // The errno expected in the error; not looked at for rows that pass.
        int code;
    };
    // The chmod is needed because the umask would otherwise take write bits off modes such as
    // 0777.
    auto folder = [&](const char* name, mode_t mode) {
        const fs::path dir = root_ / name;
        fs::create_directory(dir);
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
        return dir;
    };
    auto program = [&](const fs::path& p, mode_t mode) {
        writeText(p, "#!/bin/false\n", mode);
        return p;
    };
    // Rows share one tree with no reset between them, hence distinct names such as open and open2.
    // A sticky world-writable folder passes because other users cannot rename or remove files they
    // do not own there; /tmp, the usual home of this tree, is such a folder.
    std::vector<Row> rows{
        {"root-owned file in safe folders", [&] { return good; }, true, 0},
        {"relative path", [] { return fs::path("usr/bin/stunnel"); }, false, EINVAL},
        {"missing file", [&] { return root_ / "bin/missing"; }, false, ENOENT},
        {"group-writable file", [&] { return program(root_ / "bin/gw", 0775); }, false, EPERM},
        {"other-writable file", [&] { return program(root_ / "bin/ow", 0757); }, false, EPERM},
        {"not executable", [&] { return program(root_ / "bin/nx", 0644); }, false, EACCES},
        {"a folder", [&] { return folder("dir", 0755); }, false, EACCES},
        {"under a world-writable folder", [&] { return program(folder("open", 0777) / "p", 0755); }, false, EPERM},
        {"under a sticky world-writable folder", [&] { return program(folder("sticky", 01777) / "p", 0755); }, true, 0},
        {"symbolic link to a group-writable file",
         [&] {
             program(root_ / "bin/target", 0775);
             // The target is relative to the link's own folder, so it leads to bin/target. The
             // link sits in a 0755 folder, and the refusal comes from the file behind it.
             fs::create_symlink("target", root_ / "bin/link");
             return root_ / "bin/link";
         },
         false, EPERM},
        {"symbolic link into a world-writable folder",
         [&] {
             // Here the target file itself is 0755 and its folder is 0777, so the folders on the
             // target's side have to be examined, not just those leading to the link.
             const fs::path target = program(folder("open2", 0777) / "p", 0755);
             fs::create_symlink(target, root_ / "bin/link2");
             return root_ / "bin/link2";
         },
         false, EPERM},
    };
    if (isRoot()) {
        rows.push_back({"file owned by nobody",
                        [&] {
                            const fs::path p = program(root_ / "bin/nobody", 0755);
                            EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                            return p;
                        },
                        false, EPERM});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = row.setup();
        ErrorPtr error;
        EXPECT_EQ(codesign::checkProgram(path, &error), row.passes) << (error ? error->localizedDescription() : "");
        if (row.passes) {
            EXPECT_EQ(error, nullptr);
        } else {
            // Fatal, because the next lines dereference the error.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, platform::kPOSIXErrorDomain);
            EXPECT_EQ(error->code, row.code) << error->localizedDescription();
        }
    }
}

TEST_F(codesignCheckProgramTest, PassesSystemStunnelLink) {
    // A default-constructed policy, with no file read, supplies the built-in program path.
    const fs::path stunnel = codesign::Policy().program("stunnel").value();
    ASSERT_EQ(stunnel, "/usr/bin/stunnel");
    if (!fs::is_symlink(stunnel)) GTEST_SKIP() << "stunnel4 is not installed";
    ErrorPtr error;
    // The message dereferences error, which is fine for a pass because the streamed part is
    // evaluated only when the expectation fails.
    EXPECT_TRUE(codesign::checkProgram(stunnel, &error)) << error->localizedDescription();
}

}  // namespace
