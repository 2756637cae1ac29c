/*
 * Checks a privileged request in full, then puts the helper in place in a fixed order: unit files,
 * group, policy, systemd. The facts about the process and the calls that touch the system come in
 * through a context, so the same steps can run against another folder. Each file and the group are
 * compared with what is already there first, so a repeated run rewrites nothing that matches but
 * still goes through systemctl. The first failure reports one line and returns its status; what
 * was written before it stays, and a later run passes over the parts that match.
 */
#include "tarnwick-ctl/TWKCtlInstall.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/codesign/Policy.h"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "platform/unique_fd.hpp"
#include "platform/value.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kExitWriteFailed = TWKCtlExit::WriteFailed;
constexpr int kExitNotRoot = TWKCtlExit::NotRoot;
constexpr int kExitUnsafe = TWKCtlExit::Unsafe;
constexpr int kExitSystemFailed = TWKCtlExit::SystemFailed;
constexpr int kExitPolicyUnusable = TWKCtlExit::PolicyUnusable;
constexpr int kExitUsage = TWKCtlExit::Usage;

// Each name serves twice, as the source file in the helper folder and as the target in the unit
// folder. The systemctl steps in TWKCtlInstall spell the same names again, so a rename has to be
// made in both places.
constexpr const char* kUnitNames[] = {"tarnwick-ctl.socket", "tarnwick-ctl.service", "tarnwick-ctl-boot.service"};
constexpr const char* kPolicyTemplateName = "tarnwick-ctl.json";
// 1 << 20 is 1048576 bytes. readSource tests it against the size from fstat and again while
// reading.
constexpr off_t kSourceMaxBytes = 1 << 20;

// Absolute paths, so the caller's PATH has no say in which program runs as root.
const fs::path kSystemctl{"/usr/bin/systemctl"};
const fs::path kGroupadd{"/usr/sbin/groupadd"};

// An empty optional means "not given", which is how parseOptions notices a repeat. An empty string
// counts as given.
struct Options {
    std::optional<std::string> label;
    std::optional<fs::path> root;
    std::optional<fs::path> config;
};

// The mode, then --label, --root and --config, each once, each with a value.
bool parseOptions(std::string_view mode, const std::vector<std::string>& arguments, Options* options,
                  std::string* why) {
    if (arguments.empty() || arguments[0] != mode) {
        *why = fmt::format("the first argument must be {}", mode);
        return false;
    }
    // Walks in pairs, name at i and value at i + 1. {"--install", "--label", "x"} is one pair and
    // ends at i = 3; without "x", i + 1 is 2, the size of the list, and the option is refused.
    for (size_t i = 1; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        if (i + 1 >= arguments.size()) {
            *why = fmt::format("{} needs a value", name);
            return false;
        }
        const std::string& value = arguments[i + 1];
        // A second --label finds its slot filled, matches no branch and ends in the else, so a
        // repeat is reported like an unknown option.
        if (name == "--label" && !options->label) {
            options->label = value;
        } else if (name == "--root" && !options->root) {
            options->root = fs::path(value);
        } else if (name == "--config" && !options->config) {
            options->config = fs::path(value);
        } else {
            *why = fmt::format("unexpected argument {}", name);
            return false;
        }
    }
    return true;
}

// A decimal uid, as pkexec sets it.
std::optional<uid_t> parseUid(const std::optional<std::string>& text) {
    // The largest 32-bit uid has ten digits, and a ten-digit number cannot overflow the 64-bit sum
    // below.
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // The uid -1, 4294967295, means "no change" to calls such as chown and is no user. The test
    // also stops larger values, which the cast would cut down to another uid; 4294967294 is the
    // highest one accepted.
    if (value >= static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(value);
}

// A file the install copies from: a regular file (not a link) owned by root (or the effective uid),
// writable by nobody else.
bool readSource(const fs::path& path, std::string* text, std::string* why) {
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting when the path is a FIFO. The later checks use this descriptor, so they hold for the
    // very file that is read even if the path is changed meanwhile.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        *why = fmt::format("{}: {}", path.string(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *why = fmt::format("{}: {}", path.string(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = fmt::format("{} is not a regular file", path.string());
        return false;
    }
    if (auto fault = platform::fs::ownershipFault(st, ::geteuid(), 0755)) {
        *why = fmt::format("{} is {}", path.string(), *fault);
        return false;
    }
    if (st.st_size > kSourceMaxBytes) {
        *why = fmt::format("{} is too large", path.string());
        return false;
    }
    text->clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = fmt::format("{}: {}", path.string(), std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
        // The file may have grown since fstat, so the bytes really read are counted too. On this
        // and the other read failures *text can hold a part of the file and must not be used.
        if (text->size() > static_cast<size_t>(kSourceMaxBytes)) {
            *why = fmt::format("{} is too large", path.string());
            return false;
        }
    }
    return true;
}

// The array under key of object, made when absent; null when the key holds something else.
platform::Value* arrayIn(platform::Value& object, const char* key) {
    // Indexing an absent key would leave a null there, so the array is made first. An entry of
    // another type is left as it is and reported by null. The result points into object and is
    // good only while that entry stays.
    if (!object.contains(key)) object[key] = platform::Value::array();
    platform::Value& value = object[key];
    return value.is_array() ? &value : nullptr;
}

// Adds the uid and the application to "clients", once each; every other key stays.
bool mergeClients(platform::Value& policy, uid_t uid, const std::string& executable, std::string* why) {
    // Works in place and may already have added empty entries when it fails, so the caller has to
    // drop the policy on false.
    if (!policy.contains("clients")) policy["clients"] = platform::Value::object();
    platform::Value& clients = policy["clients"];
    if (!clients.is_object()) {
        *why = "\"clients\" is not an object";
        return false;
    }
    platform::Value* uids = arrayIn(clients, "uids");
    platform::Value* executables = arrayIn(clients, "executables");
    // Both lists are tested before either gains an entry.
    if (uids == nullptr || executables == nullptr) {
        *why = "\"clients\" holds a list of another type";
        return false;
    }
    bool hasUid = false;
    for (const platform::Value& entry : *uids) {
        // Only a JSON integer counts as a match: with uid 1000, an entry 1000 is found, while the
        // text "1000" is not and the number is added beside it.
        hasUid = hasUid || (entry.is_number_integer() && entry.get<int64_t>() == static_cast<int64_t>(uid));
    }
    if (!hasUid) uids->push_back(static_cast<int64_t>(uid));
    bool hasExecutable = false;
    for (const platform::Value& entry : *executables) {
        hasExecutable = hasExecutable || (entry.is_string() && entry.get<std::string>() == executable);
    }
    if (!hasExecutable) executables->push_back(executable);
    return true;
}

// True when the target needs no rewrite. lstat makes a link count as different even if it leads to
// the same text, and the mode must match in all its bits: equal text with mode 0600 instead of
// 0644 is written again.
bool sameFile(const fs::path& path, std::string_view text, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode) return false;
    // One byte more than expected is enough to tell a longer file from an equal one, without
    // reading all of it.
    std::optional<platform::Bytes> current = platform::fs::readFile(path, text.size() + 1);
    return current && std::string_view(reinterpret_cast<const char*>(current->data()), current->size()) == text;
}

}  // namespace

TWKCtlInstallContext TWKCtlInstallProcessContext() {
    TWKCtlInstallContext context;
    std::error_code ec;
    // On failure the path stays empty. It is then not absolute, and TWKCtlCheckPrivilegedRequest
    // refuses it as kExitUnsafe.
    context.executable = fs::read_symlink("/proc/self/exe", ec);
    context.isRoot = ::geteuid() == 0;
    // A variable that is set but empty still marks a start through pkexec; parseUid refuses the
    // empty text later.
    if (const char* uid = std::getenv("PKEXEC_UID")) {
        context.pkexecUid = uid;
        context.throughPkexec = true;
    }
#ifdef TWK_TEST_BUILD
    // Without this flag, --root and --config are usage errors.
    context.acceptsTestOptions = true;
    // Tests run the modes as root directly and name the caller here.
    if (const char* uid = std::getenv("TARNWICK_TEST_CALLER_UID"); uid != nullptr && !context.throughPkexec) {
        context.pkexecUid = uid;
    }
#endif
    context.policyFile = platform::codesign::policyFilePath();
    context.groupExists = [](const std::string& group) {
        struct group entry {};
        struct group* result = nullptr;
        std::vector<char> buffer(16384);
        // ERANGE means the buffer is too small for the entry, so it doubles from 16384 up to
        // 1048576 bytes, the last size tried. A lookup that fails gives false just like an absent
        // group, and groupadd's own status then decides.
        while (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
               buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        return result != nullptr;
    };
    context.run = [](const fs::path& program, const std::vector<std::string>& arguments) {
        platform::TaskSpec spec;
        spec.executable = program;
        spec.arguments = arguments;
        platform::TaskPtr task = platform::Task::launch(std::move(spec), nullptr);
        if (!task) return -1;
        // The install steps build on one another, so each program has to end before the next one
        // starts.
        task->waitUntilExit();
        // A task without an exit status becomes -1, so it cannot pass for success, which is 0.
        return task->exitStatus().value_or(-1);
    };
    context.report = [](const std::string& line) { std::fprintf(stderr, "tarnwick-ctl --install: %s\n", line.c_str()); };
    return context;
}

// *request is filled only after the last check, so on failure it keeps what the caller had in it.
int TWKCtlCheckPrivilegedRequest(std::string_view mode, const std::vector<std::string>& arguments,
                                 const TWKCtlInstallContext& context, TWKCtlPrivilegedRequest* request) {
    auto fail = [&](int status, const std::string& line) {
        if (context.report) context.report(line);
        return status;
    };

    // Who and what.
    if (!context.isRoot) return fail(kExitNotRoot, "must run as root");
    Options options;
    std::string why;
    if (!parseOptions(mode, arguments, &options, &why)) return fail(kExitUsage, why);
    if (!options.label || *options.label != kTWKCtlInstallLabel) {
        return fail(kExitUsage, fmt::format("--label must be {}", kTWKCtlInstallLabel));
    }
    // Comes before the test-option check, so it holds even in a build that takes these options:
    // through pkexec they would let the calling user choose where root writes.
    if ((options.root || options.config) && context.throughPkexec) {
        return fail(kExitUsage, "--root and --config are refused when started through pkexec");
    }
    if ((options.root || options.config) && !context.acceptsTestOptions) {
        return fail(kExitUsage, "--root and --config are for tests only");
    }
    // TWKCtlInstall looks at --root alone to decide whether to run groupadd and systemctl. A lone
    // --config would change the real system while its policy went elsewhere.
    if (options.config && !options.root) return fail(kExitUsage, "--config needs --root");
    if ((options.root && !options.root->is_absolute()) || (options.config && !options.config->is_absolute())) {
        return fail(kExitUsage, "--root and --config take absolute paths");
    }
    const std::optional<uid_t> uid = parseUid(context.pkexecUid);
    if (!uid) return fail(kExitUsage, "PKEXEC_UID is missing or not a decimal uid");

    // 2. The program itself, and the prefix it is installed in.
    const fs::path& executable = context.executable;
    // For /usr/libexec/tarnwick/tarnwick-ctl this is /usr/libexec/tarnwick, its parent must be
    // named libexec, and the prefix two levels up is /usr.
    const fs::path libexecDir = executable.parent_path();
    if (!executable.is_absolute() || executable.filename() != "tarnwick-ctl" || libexecDir.filename() != "tarnwick" ||
        libexecDir.parent_path().filename() != "libexec") {
        return fail(kExitUnsafe, fmt::format("{} is not <prefix>/libexec/tarnwick/tarnwick-ctl", executable.string()));
    }
    platform::ErrorPtr error;
    if (!platform::codesign::checkProgram(executable, &error)) {
        return fail(kExitUnsafe, fmt::format("{}: {}", executable.string(),
                                             error ? error->localizedDescription() : std::string("not safe")));
    }
    request->uid = *uid;
    request->prefix = libexecDir.parent_path().parent_path();
    request->root = options.root;
    request->config = options.config;
    return 0;
}

fs::path TWKCtlUnitDir(const TWKCtlPrivilegedRequest& request, const TWKCtlInstallContext& context) {
    // The right-hand path has to stay relative: with a leading slash, operator/ would discard the
    // root and give the real system folder.
    return request.root ? *request.root / "etc/systemd/system" : context.unitDir;
}

fs::path TWKCtlPolicyFile(const TWKCtlPrivilegedRequest& request, const TWKCtlInstallContext& context) {
    // Taken as given, not placed under --root.
    if (request.config) return *request.config;
    return request.root ? *request.root / "etc/tarnwick/tarnwick-ctl.json" : context.policyFile;
}

bool TWKCtlReadExistingPolicy(const fs::path& file, std::optional<platform::Value>* policy, std::string* why) {
    policy->reset();
    struct stat st {};
    // Only these two errors mean there is no policy yet. After any other one, such as a denied
    // search, the file goes on to the checks below, so it is not taken for absent and replaced by
    // the template. lstat also makes a dangling link count as present.
    if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
    const platform::codesign::Policy loaded = platform::codesign::Policy::load(file);
    if (!loaded.usable()) {
        *why = fmt::format("{}: {}", file.string(), loaded.reason());
        return false;
    }
    platform::ErrorPtr error;
    std::optional<platform::Bytes> bytes = platform::fs::readFile(file, uint64_t{1} << 20, &error);
    std::optional<platform::Value> parsed;
    // The raw JSON is read besides the loaded Policy because the merge writes the whole object
    // back and has to keep its other keys. With exceptions off, bad text gives a value that is not
    // an object, which the next test catches.
    if (bytes) parsed = platform::Value::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!parsed || !parsed->is_object()) {
        *why = fmt::format("{}: not a JSON object", file.string());
        return false;
    }
    *policy = std::move(parsed);
    return true;
}

int TWKCtlInstall(const std::vector<std::string>& arguments, const TWKCtlInstallContext& context) {
    auto fail = [&](int status, const std::string& line) {
        if (context.report) context.report(line);
        return status;
    };

    // 1. Who and what; 2. the program itself, and the prefix it is installed in.
    TWKCtlPrivilegedRequest request;
    // The check has already reported its line, so only the status is passed on.
    if (const int status = TWKCtlCheckPrivilegedRequest("--install", arguments, context, &request); status != 0) {
        return status;
    }
    std::string why;
    platform::ErrorPtr error;
    const fs::path& prefix = request.prefix;
    // With the prefix /usr, the sources are in /usr/share/tarnwick/helper and the application
    // entered in the policy is /usr/bin/tarnwick.
    const fs::path sources = prefix / "share" / "tarnwick" / "helper";
    const std::string application = (prefix / "bin" / "tarnwick").string();

    const bool touchSystem = !request.root;
    const fs::path unitDir = TWKCtlUnitDir(request, context);
    const fs::path policyFile = TWKCtlPolicyFile(request, context);

    // Everything is read and checked before anything is written.
    std::vector<std::pair<fs::path, std::string>> units;
    // All the units are held in memory first, so a bad third source stops the install before the
    // first unit is replaced.
    for (const char* name : kUnitNames) {
        std::string text;
        if (!readSource(sources / name, &text, &why)) return fail(kExitUnsafe, why);
        units.emplace_back(unitDir / name, std::move(text));
    }

    std::optional<platform::Value> existing;
    platform::Value policy;
    if (!TWKCtlReadExistingPolicy(policyFile, &existing, &why)) return fail(kExitPolicyUnusable, why);
    if (existing) {
        // A copy, so that *existing keeps the state on disk and can be compared after the merge.
        // The template is used only when there is no policy, so settings already made survive
        // another install.
        policy = *existing;
    } else {
        std::string text;
        if (!readSource(sources / kPolicyTemplateName, &text, &why)) return fail(kExitUnsafe, why);
        policy = platform::Value::parse(text, nullptr, false);
        if (!policy.is_object()) {
            return fail(kExitPolicyUnusable, fmt::format("{}: not a JSON object", (sources / kPolicyTemplateName).string()));
        }
    }
    if (!mergeClients(policy, request.uid, application, &why)) {
        return fail(kExitPolicyUnusable, fmt::format("{}: {}", policyFile.string(), why));
    }

    // 3. The units.
    for (const auto& [target, text] : units) {
        if (sameFile(target, text, 0644)) continue;
        if (!platform::fs::createDirectories(target.parent_path(), 0755, &error) ||
            !platform::fs::writeFileAtomically(target, text, 0644, &error)) {
            return fail(kExitWriteFailed, fmt::format("{}: {}", target.string(), error ? error->localizedDescription() : ""));
        }
    }

    // 4. The group.
    if (touchSystem && !(context.groupExists && context.groupExists(kTWKCtlInstallGroup))) {
        // The group and the policy come before systemctl, so both are in place when the socket is
        // started and the helper restarted.
        const int status = context.run(kGroupadd, {"--system", kTWKCtlInstallGroup});
        if (status != 0) return fail(kExitSystemFailed, fmt::format("groupadd exited with status {}", status));
    }

    // 5. The policy.
    if (!existing || *existing != policy) {
        if (!platform::fs::createDirectories(policyFile.parent_path(), 0755, &error) ||
            !platform::fs::writeJSONAtomically(policyFile, policy, 0644, &error)) {
            return fail(kExitWriteFailed,
                        fmt::format("{}: {}", policyFile.string(), error ? error->localizedDescription() : ""));
        }
    }

    // 6. systemd takes the units and (re)starts the helper.
    if (touchSystem) {
        std::error_code ec;
        // This folder exists only when systemd is the running init. The files are already written
        // by now, so a failure here leaves them in place.
        if (!fs::is_directory(context.systemdRunDir, ec)) {
            return fail(kExitSystemFailed, fmt::format("{} is missing: systemd is not running", context.systemdRunDir.string()));
        }
        // The order matters: daemon-reload makes systemd read the new unit files before they are
        // used. The socket is enabled and started at once, while the boot unit is only enabled and
        // not started here. try-restart restarts the service only if it is running, so that a
        // running helper takes up the new files.
        const std::vector<std::vector<std::string>> steps = {
            {"daemon-reload"},
            {"enable", "--now", "tarnwick-ctl.socket"},
            {"enable", "tarnwick-ctl-boot.service"},
            {"try-restart", "tarnwick-ctl.service"},
        };
        for (const std::vector<std::string>& step : steps) {
            const int status = context.run(kSystemctl, step);
            if (status != 0) {
                return fail(kExitSystemFailed, fmt::format("systemctl {} exited with status {}", step.front(), status));
            }
        }
    }
    return 0;
}

bool TWKCtlIsInstallMode(int argc, const char* const* argv) {
    // The mode counts only as the first argument and by its exact text. Without arguments argv[1]
    // is null, so argc is tested first.
    return argc > 1 && std::string_view(argv[1]) == "--install";
}

int TWKCtlInstallMain(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Starts after the program name, which puts "--install" at index 0, where parseOptions expects
    // the mode.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return TWKCtlInstall(arguments, TWKCtlInstallProcessContext());
}
