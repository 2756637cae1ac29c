#include "platform/scprefs/Nftables.h"

#include <nftables/libnftables.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
// libnftables 1.0.6 loses a few bytes on the error path of a script it refuses (never on success).
extern "C" const char* __lsan_default_suppressions() { return "leak:libnftables.so\n"; }
#endif

namespace platform::scprefs {

namespace {

// The library keeps some state of its own beyond the context; one call at a time.
std::mutex gLibraryMutex;

struct ContextDeleter {
    void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

Context makeContext(bool json) {
    Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) return ctx;
    if (json) nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
    if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) ctx.reset();
    return ctx;
}

// The first line of the library's error text that says something.
std::string firstErrorLine(nft_ctx* ctx) {
    const char* text = nft_ctx_get_error_buffer(ctx);
    std::string_view rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.find_first_not_of(" \t^~") != std::string_view::npos) return std::string(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return "nftables failed without a message";
}

bool isIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool isFamily(std::string_view family) {
    for (std::string_view known : {"ip", "ip6", "inet", "arp", "bridge", "netdev"}) {
        if (family == known) return true;
    }
    return false;
}

// Runs one command with JSON output; the items of its "nftables" array.
std::optional<Value> listJSON(const std::string& command, std::string* why) {
    Context ctx = makeContext(true);
    if (!ctx) {
        if (why != nullptr) *why = "nftables: no context";
        return std::nullopt;
    }
    if (nft_run_cmd_from_buffer(ctx.get(), command.c_str()) != 0) {
        if (why != nullptr) *why = firstErrorLine(ctx.get());
        return std::nullopt;
    }
    const char* out = nft_ctx_get_output_buffer(ctx.get());
    auto parsed = json::parse(std::string_view(out != nullptr ? out : ""), nullptr);
    const Value* items = parsed && parsed->is_object() ? json::find(*parsed, "nftables") : nullptr;
    if (items == nullptr || !items->is_array()) {
        if (why != nullptr) *why = "unreadable listing";
        return std::nullopt;
    }
    return *items;
}

}  // namespace

bool LibNftablesSession::run(std::string_view script, std::string* why) {
    std::lock_guard lock(gLibraryMutex);
    Context ctx = makeContext(false);
    if (!ctx) {
        if (why != nullptr) *why = "nftables: no context";
        return false;
    }
    const std::string text(script);
    if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
        if (why != nullptr) *why = firstErrorLine(ctx.get());
        return false;
    }
    return true;
}

std::optional<Value> LibNftablesSession::listTable(std::string_view family, std::string_view name, std::string* why) {
    if (!isFamily(family) || !isIdentifier(name)) {
        if (why != nullptr) *why = "not an nftables table";
        return std::nullopt;
    }
    std::lock_guard lock(gLibraryMutex);
    std::string reason;
    if (auto items = listJSON(fmt::format("list table {} {}", family, name), &reason)) return items;
    // A table that is not there fails the listing; only the family's table list tells that apart from
    // a real failure.
    std::string ignored;
    auto tables = listJSON(fmt::format("list tables {}", family), &ignored);
    if (tables) {
        bool present = false;
        for (const Value& item : *tables) {
            const Value* table = json::find(item, "table");
            if (table != nullptr && json::asString(*table, "name") == std::string(name)) present = true;
        }
        if (!present) return Value::array();
    }
    if (why != nullptr) *why = reason;
    return std::nullopt;
}

}  // namespace platform::scprefs
