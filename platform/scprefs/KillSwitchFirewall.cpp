/*
 * Builds nftables scripts that drop everything except loopback traffic, loads them through a
 * session, and judges from a fresh listing whether the kernel holds what was asked. The main path
 * is setOn: script, load, check, with one more round when the check fails. The checks compare the
 * listing with the shape onScript writes, so a change to its chains, policies or rules needs the
 * matching change in verifyOn and its two helpers.
 */
#include "platform/scprefs/KillSwitchFirewall.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "platform/value.hpp"

namespace platform::scprefs {

namespace {

// The base chain and its rules, as listed.
struct Chain {
    Value chain;
    std::vector<Value> rules;
};

// verifyOn passes the chain's own name as the hook, so a chain named input on another hook fails.
// The priority has to be the 0 that onScript writes, and an absent field fails as well.
bool isBaseDrop(const Value& chain, const std::string& hook) {
    return json::asString(chain, "type") == "filter" && json::asString(chain, "hook") == hook &&
           json::asString(chain, "policy") == "drop" && json::asInt(chain, "prio") == 0;
}

// One rule "<key> == lo accept".
bool isLoopbackAccept(const Value& rule, const std::string& key) {
    const Value* expr = json::find(rule, "expr");
    // Exactly two expressions, the match and then the verdict: an extra one, such as a counter,
    // makes it a different rule.
    if (expr == nullptr || !expr->is_array() || expr->size() != 2) return false;
    const Value* match = json::find((*expr)[0], "match");
    if (match == nullptr || json::asString(*match, "op") != "==" || json::asString(*match, "right") != "lo") {
        return false;
    }
    const Value* left = json::find(*match, "left");
    const Value* meta = left ? json::find(*left, "meta") : nullptr;
    if (meta == nullptr || json::asString(*meta, "key") != key) return false;
    return (*expr)[1].is_object() && (*expr)[1].size() == 1 && (*expr)[1].contains("accept");
}

}  // namespace

KillSwitchFirewall::KillSwitchFirewall(std::shared_ptr<NftablesSession> nftables, std::string tableName)
    : nftables_(std::move(nftables)), tableName_(std::move(tableName)) {}

// Naming a table creates it when it is absent, so the delete that follows finds one; a bare delete
// would fail the whole script where the table is not loaded.
std::string KillSwitchFirewall::offScript(const std::string& name) {
    return fmt::format(
        "table inet {0}\n"
        "delete table inet {0}\n"
        "table arp {0}\n"
        "delete table arp {0}\n",
        name);
}

std::string KillSwitchFirewall::onScript(const std::string& name) {
    // The removal comes first because declaring a chain that exists appends to it: a second load
    // would leave input with two loopback rules where verifyOn accepts one. Doubled braces are
    // fmt's escape for a single one.
    return offScript(name) +
           fmt::format(
               "table inet {0} {{\n"
               "    chain input {{ type filter hook input priority 0; policy drop; iifname \"lo\" accept; }}\n"
               "    chain output {{ type filter hook output priority 0; policy drop; oifname \"lo\" accept; }}\n"
               "    chain forward {{ type filter hook forward priority 0; policy drop; }}\n"
               "}}\n"
               "table arp {0} {{\n"
               "    chain input {{ type filter hook input priority 0; policy drop; }}\n"
               "    chain output {{ type filter hook output priority 0; policy drop; }}\n"
               "}}\n",
               name);
}

bool KillSwitchFirewall::load(const std::string& script, std::string* why) {
    std::string reason;
    if (nftables_ && nftables_->run(script, &reason)) return true;
    if (why != nullptr) *why = "nftables: " + (nftables_ ? reason : std::string("no session"));
    return false;
}

bool KillSwitchFirewall::verifyOn(std::string* why) {
    auto fail = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    for (const std::string family : {"inet", "arp"}) {
        if (!nftables_) return fail("nftables: no session");
        std::string reason;
        auto items = nftables_->listTable(family, tableName_, &reason);
        if (!items) return fail(fmt::format("list table {}: {}", family, reason));
        if (items->empty()) return fail(fmt::format("table {} {} not loaded", family, tableName_));
        std::map<std::string, Chain> chains;
        // Chains are gathered first and rules in a second pass, so a rule may be listed before its
        // chain.
        for (const Value& item : *items) {
            if (const Value* chain = json::find(item, "chain")) {
                std::string name = json::asString(*chain, "name").value_or("");
                if (chains.count(name) != 0) return fail(fmt::format("{} table: chain {} twice", family, name));
                chains[name].chain = *chain;
            } else if (json::find(item, "rule") != nullptr) {
                continue;  // counted below per chain
            } else if (json::find(item, "table") == nullptr && json::find(item, "metainfo") == nullptr) {
                // Anything onScript does not create, such as a set or a map, counts as an
                // alteration.
                return fail(fmt::format("{} table: unexpected object", family));
            }
        }
        for (const Value& item : *items) {
            if (const Value* rule = json::find(item, "rule")) {
                std::string chain = json::asString(*rule, "chain").value_or("");
                auto it = chains.find(chain);
                if (it == chains.end()) return fail(fmt::format("{} table: rule outside a chain", family));
                it->second.rules.push_back(*rule);
            }
        }
        // Alphabetical, because the names come sorted out of the std::map they are compared with.
        const std::vector<std::string> expected =
            family == "inet" ? std::vector<std::string>{"forward", "input", "output"}
                             : std::vector<std::string>{"input", "output"};
        std::vector<std::string> names;
        for (const auto& [name, chain] : chains) names.push_back(name);
        if (names != expected) return fail(fmt::format("{} table: chains differ", family));
        for (const auto& [name, chain] : chains) {
            if (!isBaseDrop(chain.chain, name)) return fail(fmt::format("{} chain {}: not a dropping base chain", family, name));
            // One loopback rule each for inet input and inet output, none for inet forward and the
            // arp chains, so an added rule already shows in the count.
            size_t wanted = family == "inet" && name != "forward" ? 1 : 0;
            if (chain.rules.size() != wanted) return fail(fmt::format("{} chain {}: rules differ", family, name));
            if (wanted == 1 && !isLoopbackAccept(chain.rules[0], name == "input" ? "iifname" : "oifname")) {
                return fail(fmt::format("{} chain {}: rule differs", family, name));
            }
        }
    }
    return true;
}

bool KillSwitchFirewall::verifyOff(std::string* why) {
    return checkOff(why) == OffCheck::Off;
}

// Keeps a listing that failed (Unknown) apart from a table that was found (Loaded), because
// ensureOff loads a script only for the latter. An empty listing means no table.
KillSwitchFirewall::OffCheck KillSwitchFirewall::checkOff(std::string* why) {
    if (!nftables_) {
        if (why != nullptr) *why = "nftables: no session";
        return OffCheck::Unknown;
    }
    for (const std::string family : {"inet", "arp"}) {
        std::string reason;
        auto items = nftables_->listTable(family, tableName_, &reason);
        if (!items) {
            if (why != nullptr) *why = fmt::format("list table {}: {}", family, reason);
            return OffCheck::Unknown;
        }
        if (!items->empty()) {
            if (why != nullptr) *why = fmt::format("table {} {} still loaded", family, tableName_);
            return OffCheck::Loaded;
        }
    }
    return OffCheck::Off;
}

// A failed load ends the loop at once; only a failed check, a failed listing included, leads to
// the second attempt. The reason returned is the latest one. Nothing is rolled back, so after
// false the tables may or may not be loaded.
bool KillSwitchFirewall::setOn(bool on, std::string* why) {
    const std::string script = on ? onScript(tableName_) : offScript(tableName_);
    std::string reason;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!load(script, &reason)) break;
        if (on ? verifyOn(&reason) : verifyOff(&reason)) return true;
    }
    if (why != nullptr) *why = reason;
    return false;
}

bool KillSwitchFirewall::ensureOff(std::string* why) {
    std::string reason;
    switch (checkOff(&reason)) {
        case OffCheck::Off:
            return true;
        case OffCheck::Unknown:
            if (why != nullptr) *why = reason;
            return false;
        case OffCheck::Loaded:
            break;
    }
    // Removes both families even when only one table was found; offScript copes with the other
    // being absent.
    return setOn(false, why);
}

}  // namespace platform::scprefs
