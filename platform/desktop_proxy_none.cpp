// Sessions without a known desktop: the helper's stored proxies are all there is.
#include <atomic>
#include <memory>
#include <string>

#include "platform/desktop_proxy_backend.hpp"

namespace platform::desktop_proxy_detail {

namespace {

class NoneDesktopProxy final : public DesktopProxy {
public:
    bool apply(const Value&, ErrorPtr* error) override {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            desktop_proxy::log(2, "No desktop proxy backend for this session; proxies are stored by the helper only");
        }
        setError(error, nullptr);
        return true;
    }

    // A record left by another desktop's session is still put back.
    bool restore(ErrorPtr* error) override { return restoreRecord(error); }

    std::string describe() const override { return "none"; }
};

}  // namespace

std::unique_ptr<DesktopProxy> makeNoneDesktopProxy() { return std::make_unique<NoneDesktopProxy>(); }

}  // namespace platform::desktop_proxy_detail
