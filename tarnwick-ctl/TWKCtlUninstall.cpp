/*
 * Undoes an installation in two phases: it first checks the request, the policy, the unit files
 * and the boot program, then changes the system in a fixed order of systemd units, unit files,
 * policy and folders. The first failing step ends the run with its exit status, and nothing
 * already done is rolled back. Steps whose files are absent are skipped. Paths come from the
 * request and the context; when the request names a root folder, files are removed beneath it and
 * no program is run.
 */
#include "tarnwick-ctl/TWKCtlUninstall.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/codesign/Policy.h"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketUnit = "tarnwick-ctl.socket";
constexpr const char* kServiceUnit = "tarnwick-ctl.service";
constexpr const char* kBootUnit = "tarnwick-ctl-boot.service";

const fs::path kSystemctl{"/usr/bin/systemctl"};

// lstat looks at the link itself, so a dangling link in the unit folder still counts as present
// and gets removed. An lstat failure of another kind also reads as absent.
bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Takes the uid and the application out of "clients"; every other entry stays. False when "clients"
// or one of its two lists has another type than the install mode writes.
bool removeClients(platform::Value& policy, uid_t uid, const std::string& executable, std::string* why) {
    // With no "clients" there is nothing to take out, and the subscript below then meets an
    // existing key and cannot add one.
    if (!policy.contains("clients")) return true;
    platform::Value& clients = policy["clients"];
    if (!clients.is_object()) {
        *why = "\"clients\" is not an object";
        return false;
    }
    // Both lists are checked before either is filtered, so a refusal leaves the policy unedited. A
    // missing list is accepted.
    for (const char* key : {"uids", "executables"}) {
        if (clients.contains(key) && !clients[key].is_array()) {
            *why = "\"clients\" holds a list of another type";
            return false;
        }
    }
    // Rebuilds the list from the entries that do not match, which keeps their order and drops
    // duplicates of the match: with uid 1000, [1000, 1001, 1000] becomes [1001]. A list left
    // without entries stays as an empty array.
    auto erase = [&](const char* key, auto matches) {
        if (!clients.contains(key)) return;
        platform::Value kept = platform::Value::array();
        for (const platform::Value& entry : clients[key]) {
            if (!matches(entry)) kept.push_back(entry);
        }
        clients[key] = std::move(kept);
    };
    // The type is tested before the value is read, so the string "1000" stays. Comparing in 64
    // bits avoids narrowing: 4294968296 does not match uid 1000, as it would in 32 bits.
    erase("uids", [&](const platform::Value& entry) {
        return entry.is_number_integer() && entry.get<int64_t>() == static_cast<int64_t>(uid);
    });
    erase("executables",
          [&](const platform::Value& entry) { return entry.is_string() && entry.get<std::string>() == executable; });
    return true;
}

}  // namespace

TWKCtlUninstallContext TWKCtlUninstallProcessContext() {
    TWKCtlUninstallContext context;
    // Assigning to the base part takes over the install mode's settings, including the runner and
    // the systemd folder; the members set below are added or replaced afterwards.
    static_cast<TWKCtlInstallContext&>(context) = TWKCtlInstallProcessContext();
    context.stateDir = platform::paths::systemPath("/var/lib/tarnwick");
    context.logDir = platform::paths::systemPath("/var/log/tarnwick");
    context.runDir = platform::paths::systemPath("/run/tarnwick-ctl");
    context.report = [](const std::string& line) {
        std::fprintf(stderr, "tarnwick-ctl --uninstall: %s\n", line.c_str());
    };
    return context;
}

int TWKCtlUninstall(const std::vector<std::string>& arguments, const TWKCtlUninstallContext& context) {
    // Returns the status it was given, so a caller can report and leave in one statement. The
    // report callback may be empty.
    auto fail = [&](int status, const std::string& line) {
        if (context.report) context.report(line);
        return status;
    };

    TWKCtlPrivilegedRequest request;
    if (const int status = TWKCtlCheckPrivilegedRequest("--uninstall", arguments, context, &request); status != 0) {
        return status;
    }
    // False under a request root: the systemd check, the systemctl calls and the boot program are
    // then left out.
    const bool touchSystem = !request.root;
    const fs::path unitDir = TWKCtlUnitDir(request, context);
    const fs::path policyFile = TWKCtlPolicyFile(request, context);
    const std::string application = (request.prefix / "bin" / "tarnwick").string();
    const fs::path bootProgram = request.prefix / "libexec" / "tarnwick" / "tarnwick-ctl-boot";
    // The parts under the root have no leading slash because joining an absolute path would
    // discard the root: "/tmp/r" / "/var/lib" gives "/var/lib".
    const std::vector<fs::path> folders =
        request.root ? std::vector<fs::path>{*request.root / "var/lib/tarnwick", *request.root / "var/log/tarnwick",
                                             *request.root / "run/tarnwick-ctl"}
                     : std::vector<fs::path>{context.stateDir, context.logDir, context.runDir};

    // Everything is read and checked before anything changes.
    std::string why;
    std::optional<platform::Value> existing;
    if (!TWKCtlReadExistingPolicy(policyFile, &existing, &why)) return fail(TWKCtlExit::PolicyUnusable, why);
    // A second copy to edit; "existing" stays as read so that step 3 can tell by comparison
    // whether anything changed.
    std::optional<platform::Value> policy = existing;
    if (policy && !removeClients(*policy, request.uid, application, &why)) {
        return fail(TWKCtlExit::PolicyUnusable, fmt::format("{}: {}", policyFile.string(), why));
    }
    // systemctl fails to disable a unit that has no file, so just the installed ones are named.
    std::vector<std::string> helperUnits;
    for (const char* name : {kSocketUnit, kServiceUnit}) {
        if (present(unitDir / name)) helperUnits.emplace_back(name);
    }
    const bool bootInstalled = present(unitDir / kBootUnit);
    if (touchSystem) {
        std::error_code ec;
        if (!fs::is_directory(context.systemdRunDir, ec)) {
            return fail(TWKCtlExit::SystemFailed,
                        fmt::format("{} is missing: systemd is not running", context.systemdRunDir.string()));
        }
        platform::ErrorPtr error;
        // This program is run below with this process's rights, so it is checked while nothing has
        // changed yet. Without the boot unit it is not run and not checked.
        if (bootInstalled && !platform::codesign::checkProgram(bootProgram, &error)) {
            return fail(TWKCtlExit::Unsafe, fmt::format("{}: {}", bootProgram.string(),
                                                        error ? error->localizedDescription() : std::string("not safe")));
        }
    }
    // Reports a nonzero status with the whole command, as in "systemctl daemon-reload exited with
    // status 1". The caller chooses the exit status from the returned false.
    auto run = [&](const fs::path& program, const std::vector<std::string>& args) {
        const int status = context.run(program, args);
        if (status == 0) return true;
        std::string line = program.filename().string();
        for (const std::string& a : args) line += " " + a;
        fail(TWKCtlExit::SystemFailed, fmt::format("{} exited with status {}", line, status));
        return false;
    };

    // 1. The helper stops and no longer starts; the kill switch is lifted before its boot unit goes.
    if (touchSystem) {
        if (!helperUnits.empty()) {
            // Both units go in one call, as a service stopped alone could be started again by its
            // listening socket.
            std::vector<std::string> args = {"disable", "--now"};
            args.insert(args.end(), helperUnits.begin(), helperUnits.end());
            if (!run(kSystemctl, args)) return TWKCtlExit::SystemFailed;
        }
        if (bootInstalled) {
            // If this fails, the boot unit is still enabled and its file still in place, so a
            // later run tries it again.
            if (!run(bootProgram, {"--off"})) return TWKCtlExit::SystemFailed;
            if (!run(kSystemctl, {"disable", kBootUnit})) return TWKCtlExit::SystemFailed;
        }
    }

    // 2. The unit files the install mode wrote (a link is removed, never its target).
    bool removedUnit = false;
    for (const char* name : {kSocketUnit, kServiceUnit, kBootUnit}) {
        const fs::path unit = unitDir / name;
        if (!present(unit)) continue;
        std::error_code ec;
        fs::remove(unit, ec);
        if (ec) return fail(TWKCtlExit::WriteFailed, fmt::format("{}: {}", unit.string(), ec.message()));
        removedUnit = true;
    }
    // systemd keeps loaded unit definitions in memory until a reload, which is needed only when a
    // file went.
    if (touchSystem && removedUnit && !run(kSystemctl, {"daemon-reload"})) return TWKCtlExit::SystemFailed;

    // 3. The policy, without this user and this installation's application.
    if (policy && *policy != *existing) {
        platform::ErrorPtr error;
        if (!platform::fs::writeJSONAtomically(policyFile, *policy, 0644, &error)) {
            return fail(TWKCtlExit::WriteFailed,
                        fmt::format("{}: {}", policyFile.string(), error ? error->localizedDescription() : ""));
        }
    }

    // 4. The helper's folders, never through a link at any component (a link is removed, never its
    //    target) and, under --root, nothing outside it.
    platform::fs::RemoveTreeOptions removal;
    removal.root = request.root;
    for (const fs::path& folder : folders) {
        if (folder.empty()) continue;
        platform::ErrorPtr error;
        // The first folder that fails ends the run: a failure on the log folder leaves the run
        // folder in place.
        if (!platform::fs::removeTree(folder, removal, &error)) {
            return fail(TWKCtlExit::WriteFailed, error ? error->localizedDescription() : folder.string());
        }
    }
    return 0;
}

// The mode counts only as the first argument; the argc test keeps argv[1] from being read when
// there is none.
bool TWKCtlIsUninstallMode(int argc, const char* const* argv) {
    return argc > 1 && std::string_view(argv[1]) == "--uninstall";
}

int TWKCtlUninstallMain(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Starts at 1 to drop the program name, so "--uninstall" comes first, as TWKCtlUninstall
    // expects.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return TWKCtlUninstall(arguments, TWKCtlUninstallProcessContext());
}
