/*
 * Runs one pairing in the host role from start to finish, reporting progress as output lines. A
 * browser callback on its own queue hands the first advert to the calling thread through a lock
 * and a condition variable. That thread then opens a channel, starts pairing and answers
 * challenges with lines from standard input. The browser outlives the channel, so lost adverts are
 * still reported while the function waits for a stop signal.
 */
#include "HostRolePairing.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "HostChannel.hpp"
#include "OutputLine.hpp"
#include "discovery/DnssdBrowser.hpp"
#include "platform/coding/Text.hpp"

namespace tandrel::sim {

namespace {

// Applies to each wait separately: the advert, the setup, each outcome and each PIN.
constexpr std::chrono::seconds kStepTimeout{60};

// A version missing from the advert prints as "-", which keeps the field in its place in the line.
std::string text(const DiscoveredDnssdAdvert::Version& v) { return v ? v->description() : "-"; }

std::string describe(const DiscoveredDnssdAdvert& a) {
    return "identifier=" + a.identifier() + " authTag=" + base64Encoded(a.authTag()) + " flags=" + a.flags().txtValue() +
           " ver=" + text(a.wireProtocolVersion()) + " minVer=" + text(a.minimumSupportedWireProtocolVersion()) +
           " model=" + a.model().value_or("-") + " name=" + a.userAssignedName().value_or("-");
}

}  // namespace

int pairWithHost(std::shared_ptr<DirectoryPairingStore> store, const std::string& name, const sigset_t& stopSignals) {
    auto queue = SerialQueue::create("devsim-host-browser");
    std::mutex lock;
    std::condition_variable changed;
    std::optional<DiscoveredDnssdAdvert> found;
    std::shared_ptr<DnssdBrowser> browser;
    queue->sync([&] {
        // The advert is flagged on-demand: it runs only while a client beacons.
        browser = DnssdBrowser::create(DnssdService::pairableHost, false, nullptr, store, DnssdBrowser::Mode::onDemand);
        // Lost adverts are reported for any host, not just the chosen one. For the other changes
        // the first advert wins, and found is not written again after that.
        browser->setResultsChangedHandler([&](const DnssdBrowser::Change& change) {
            if (change.kind() == DnssdBrowser::Change::Kind::lost) return say("HOST-ADVERT-LOST " + change.advert().identifier());
            std::lock_guard g(lock);
            if (found) return;
            found = change.advert();
            changed.notify_all();
        });
        browser->start(queue);
    });
    {
        std::unique_lock g(lock);
        if (!changed.wait_for(g, kStepTimeout, [&] { return found.has_value(); })) {
            say("PAIRING-FAILED 0 no pairable host advertised itself");
            return 1;
        }
    }
    // Read without the lock, which is fine because the handler leaves found alone once it is set.
    say("HOST-ADVERT " + describe(*found));
    auto transport = found->createTransport(nullptr);
    if (!transport) {
        say("PAIRING-FAILED " + std::to_string(transport.error().code()) + " " + transport.error().description());
        return 1;
    }
    {
        HostChannel channel(transport.value(), false, store, name);
        if (!channel.waitForSetup(kStepTimeout)) {
            say("PAIRING-FAILED 0 the channel did not come up");
            return 1;
        }
        say("SETUP-COMPLETE");
        channel.initiatePairing();
        for (;;) {
            auto outcome = channel.nextOutcome(kStepTimeout);
            if (!outcome) {
                say("PAIRING-FAILED 0 no outcome in time");
                return 1;
            }
            // Outcomes that match none of these branches are skipped, and the loop waits for the
            // next one.
            if (outcome->as<PairingOutcome::challenge>()) {
                say("CHALLENGE");
                auto pin = readLine(STDIN_FILENO, kStepTimeout);
                if (!pin) {
                    say("PAIRING-FAILED 0 no PIN was given");
                    return 1;
                }
                // A failed attempt does not end the pairing here; the loop goes on to the next
                // outcome or to the timeout.
                if (auto error = channel.attempt(*pin)) say("ATTEMPT-FAILED " + error->description());
            } else if (auto failure = outcome->as<PairingOutcome::failure>()) {
                say("PAIRING-FAILED " + std::to_string(failure->_0.code()) + " " + failure->_0.description());
                // Leaves the loop just as success does, so the function still waits for a signal
                // and returns 0. Status 1 is for the steps that gave no result at all.
                break;
            } else if (outcome->as<PairingOutcome::success>()) {
                say("PAIRED");
                break;
            }
        }
    }
    // Keeps watching until stopped, so the caller sees the advert go.
    int signal = 0;
    // sigwait needs these signals blocked beforehand, which is up to the caller; an unblocked one
    // would take its normal action instead.
    sigwait(&stopSignals, &signal);
    return 0;
}

}  // namespace tandrel::sim
