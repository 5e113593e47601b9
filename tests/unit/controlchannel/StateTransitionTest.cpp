/*
 * Checks the control channel's state machine by comparing isValidStateTransition with a
 * hand-written table, for each ordered pair of sample states and both peer roles. Short names tie
 * the parts together: they key the sample states, spell the table rows and label failures. Two
 * smaller tests look at the description text of states and at which consent outcomes are terminal.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "controlchannel/ControlChannelConnectionState.hpp"

using namespace tandrel;
using State = ControlChannelConnectionState;
using Kind = PairingData::Kind;
using PeerType = ControlChannelConnectionPeerType;

namespace {

// Maps a short name to a sample value. preparingPairingSession appears three times, because its
// legal successors depend on its kind: PS may go back to U, while PV and PA may not.
std::map<std::string, State> allStates() {
    return {
        {"N", State::notStarted{}},
        {"TS", State::transportStarting{}},
        {"HS", State::handshakeInProgress{}},
        {"U", State::unauthenticated{}},
        {"A", State::authenticated{}},
        {"I", State::invalidated{}},
        {"PV", State::preparingPairingSession{Kind::verifyManualPairing, nullptr, std::nullopt}},
        {"PS", State::preparingPairingSession{Kind::setupManualPairing, [](const PairingOutcome&) {}, Bytes{1, 2}}},
        {"PA", State::preparingPairingSession{Kind::automationUpgradePairing, nullptr, std::nullopt}},
        {"VIP", State::verifyManualPairingInProgress{}},
        {"SIP", State::setUpManualPairingInProgress{nullptr}},
        {"AIP", State::automationUpgradePairingInProgress{[](const PairingOutcome&) {}}},
        {"DC", State::deviceRequestUserPairingConsentInProgress{Bytes{7}}},
        {"HPI", State::hostRequestPeerInfoInProgress{}},
        {"DAPV", State::deviceAwaitingPairVerify{}},
    };
}

}  // namespace

// Every (from, to, role) against the allowed list, written out independently of the code.
TEST(StateTransitions, ExhaustiveTable) {
    // role: "" both, "h" host only, "d" device only.
    const std::vector<std::tuple<std::string, std::string, std::string>> allowed = {
        {"N", "TS", ""},     {"TS", "HS", ""},    {"HS", "U", ""},     {"HS", "PV", "h"},   {"HS", "PS", "h"},
        {"HS", "PA", "h"},   {"HS", "DAPV", "d"}, {"DAPV", "PV", ""},  {"DAPV", "PS", ""},  {"DAPV", "PA", ""},
        {"U", "PV", ""},     {"U", "PS", ""},     {"U", "PA", ""},     {"U", "DC", "d"},    {"DC", "PV", ""},
        {"DC", "PS", ""},    {"DC", "PA", ""},    {"DC", "U", "d"},    {"PV", "VIP", ""},   {"PS", "SIP", ""},
        {"PS", "U", ""},     {"PA", "AIP", ""},   {"VIP", "A", ""},    {"VIP", "U", ""},    {"VIP", "HPI", "h"},
        {"SIP", "A", ""},    {"SIP", "U", ""},    {"AIP", "A", ""},    {"AIP", "U", ""},    {"HPI", "A", "h"},
        {"A", "U", ""},
    };
    // Expands the rows to one entry per role: {"N", "TS", ""} adds a host and a device entry,
    // {"U", "DC", "d"} the device entry alone.
    std::set<std::tuple<std::string, std::string, PeerType>> expected;
    for (auto& [from, to, role] : allowed) {
        if (role != "d") expected.insert({from, to, PeerType::host});
        if (role != "h") expected.insert({from, to, PeerType::device});
    }
    auto states = allStates();
    for (auto& [from, s] : states) {
        (void)s;
        expected.insert({from, "I", PeerType::host});
        expected.insert({from, "I", PeerType::device});
    }

    int checked = 0;
    for (auto& [fromName, from] : states) {
        for (auto& [toName, to] : states) {
            for (PeerType role : {PeerType::host, PeerType::device}) {
                // A pair without a row is expected to be refused, so a transition added to the
                // code alone fails here too.
                bool want = expected.count({fromName, toName, role}) > 0;
                // The call takes the target before the source, the reverse of the table's columns.
                EXPECT_EQ(isValidStateTransition(to, from, role), want)
                    << fromName << " -> " << toName << " as " << rawValue(role);
                ++checked;
            }
        }
    }
    // Guards the sample map: if one short name replaced another, 14 * 14 * 2 = 392 checks would
    // run, not 450.
    EXPECT_EQ(checked, 15 * 15 * 2);
}

TEST(StateTransitions, DescriptionsBeginWithTheCaseName) {
    for (auto& [name, s] : allStates()) {
        std::string d = s.description();
        std::string caseName = d.substr(0, d.find('('));
        EXPECT_FALSE(caseName.empty()) << name;
    }
    EXPECT_EQ(State(State::authenticated{}).description(), "authenticated");
    // rfind with position 0 can match at the start only, so 0 means that the description has this
    // prefix.
    EXPECT_EQ(State(State::preparingPairingSession{Kind::setupManualPairing, nullptr, std::nullopt})
                  .description()
                  .rfind("preparingPairingSession(ofKind: setupManualPairing", 0),
              0u);
}

TEST(StateTransitions, ConsentOutcomesThatEndTheCollection) {
    using O = PairingConsentCollectionOutcome;
    std::vector<O> outcomes;
    outcomes.emplace_back(O::promptingUserForConsent{});
    outcomes.emplace_back(O::rejected{Error("d", 1)});
    outcomes.emplace_back(O::consentNotRequired{});
    outcomes.emplace_back(O::userConsented{});
    outcomes.emplace_back(O::challengeRequired{});
    // Index 0 is promptingUserForConsent, the one outcome here that leaves the collection running,
    // so the order of the insertions matters.
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].terminal(), i != 0) << i;
}
