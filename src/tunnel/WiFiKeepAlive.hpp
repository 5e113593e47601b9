#pragma once

#include <memory>
#include <string>

namespace tandrel {

class WiFiService;
class WiFiInterface;
struct WiFiActivity;

// Keeps the Wi-Fi radio awake from creation until cancel() or release. Creation never fails
// outward: a start that cannot be made is logged and leaves an object whose cancel() does
// nothing. Used from one thread or serial queue at a time. Clients hold it through the public
// ::WiFiKeepAlive.
class WiFiKeepAlive {
public:
    explicit WiFiKeepAlive(std::string reason);
    // Over the given Wi-Fi service, as on the given OS variant (tests).
    WiFiKeepAlive(std::string reason, std::shared_ptr<WiFiService> service, bool isKernixOS);
    ~WiFiKeepAlive();
    WiFiKeepAlive(const WiFiKeepAlive&) = delete;
    WiFiKeepAlive& operator=(const WiFiKeepAlive&) = delete;

    void cancel();

private:
    std::shared_ptr<WiFiInterface> interface_;
    std::shared_ptr<WiFiActivity> activity_;
    std::string reason_;
};

}  // namespace tandrel
