#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Handle.hpp"
#include "platform/Result.hpp"
#include "platform/ble/BLEMediumDatagram.hpp"
#include "platform/dispatch/ReadinessSource.hpp"

namespace tandrel {

// One participant of the shared Bluetooth LE test medium: a Unix datagram socket bound in the
// medium's directory. A broadcast goes to every other socket there. A station with an advert
// announces it when it is set and answers scans with it, as a radio that keeps advertising.
// Everything but open runs on the station's queue.
class BLEMediumStation : public std::enable_shared_from_this<BLEMediumStation> {
public:
    // Every valid datagram but scans, with the sender's socket path.
    using ReceiveHandler = std::function<void(const BLEMediumDatagram&, const std::string& from)>;

    static Result<std::shared_ptr<BLEMediumStation>> open(const std::filesystem::path& directory, QueuePtr queue,
                                                          ReceiveHandler handler);
    ~BLEMediumStation();

    void broadcast(const BLEMediumDatagram& datagram);
    // Broadcasts the advert and answers later scans with it.
    void setAdvert(BLEMediumDatagram advert);
    // Broadcasts the end of the advert, if there is one, and stops answering scans.
    void withdrawAdvert(BLEMediumDatagram lost);
    // Withdrawn adverts stay withdrawn; nothing is received afterwards.
    void close();

    const std::string& path() const { return path_; }

    struct Private {};
    BLEMediumStation(Private, std::filesystem::path directory, std::string path, UniqueFd fd, QueuePtr queue,
                     ReceiveHandler handler);

private:
    void receiveAll();
    void sendTo(const std::string& path, const Bytes& bytes);

    const std::filesystem::path directory_;
    const std::string path_;
    UniqueFd fd_;
    const QueuePtr queue_;
    ReceiveHandler handler_;
    std::shared_ptr<ReadinessSource> source_;
    std::optional<BLEMediumDatagram> advert_;
};

}  // namespace tandrel
