/*
 * Pins down the coded form of the messages that clients and the daemon exchange: states, outcomes,
 * device records, events and commands. Values are encoded and compared with literal trees, then
 * decoded again, while tables of malformed input show what is refused and what is tolerated.
 * Records that hold an endpoint carry a file descriptor beside the tree, so the helpers pass both
 * around together. A last test checks that the default pairing queue is shared between threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/coding/CodingError.hpp"
#include "platform/coding/ErrorCoding.hpp"
#include "platform/ipc/SeqPacket.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

using namespace tandrel;

namespace {

// Records with endpoints code only inside an IPC scope; these helpers open one.
struct Coded {
    // A coded tree with the descriptors it refers to. The tree names a descriptor by its index in
    // the list, as in {"$fd": 0}, so the two have to be kept together.
    Value value;
    std::vector<SharedFd> fds;
};
// The scope has to be open while the value is encoded, and the descriptors are taken only
// afterwards, when encoding has put them all in.
template <class T>
Coded encode(const T& v) {
    IpcEncodingScope scope;
    Value out = toValue(v);
    return {std::move(out), scope.take()};
}
// Opens a scope over the given descriptors so that indexes in the tree can be resolved. The empty
// default suits records that hold no endpoint.
template <class T>
T decode(const Value& v, const std::vector<SharedFd>& fds = {}) {
    IpcDecodingScope scope(fds);
    return fromValue<T>(v, CodingFormat::cbor);
}
// Turns the result of decoding into text so that tables can compare it: "decoded" on success,
// otherwise the error's description. Only DecodingError is caught, so another kind of exception
// still fails the test.
template <class T>
std::string decodeFailure(const Value& v, const std::vector<SharedFd>& fds = {}) {
    try {
        decode<T>(v, fds);
    } catch (const DecodingError& e) {
        return e.description();
    }
    return "decoded";
}

// Makes a real descriptor from one end of a socket pair. The other end is dropped on return, which
// is enough here because the tests pass the endpoint around but send nothing through it.
WispEndpoint someEndpoint() {
    auto pair = seqpacket::socketPair().value();
    return WispEndpoint(std::make_shared<const UniqueFd>(std::move(pair.first)));
}

// Dereferences without a check, so it is only for raw values that exist, 0 and 1; 2 has no type,
// as a test below confirms.
AuthenticationType authType(std::int64_t raw) { return *AuthenticationType::fromRawValue(raw); }
// The UUID is fixed and only the name varies, so two calls with the same name give equal records.
BCYDeviceInfo bcy(std::string name = "Phone") { return BCYDeviceInfo(std::move(name), *Uuid::fromText("6E8A3B0C-1D2F-4A5B-9C8D-7E6F5A4B3C2D")); }

// The smallest valid record: the optional fields are absent, the monotonic identifier is 3, and
// the endpoint, which is required, is a fresh one on each call.
DeviceInfo minimalDeviceInfo() {
    return DeviceInfo("Name", std::nullopt, std::nullopt, "UDID", std::nullopt, ConnectionState::unavailable{}, std::nullopt,
                      std::nullopt, false, AuthenticationState::unauthenticated{}, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, nullptr, 3, someEndpoint());
}

// The coded form is a "rawCase" name with the payload, if the case has one, under "value". The
// test checks that form, the way back, and which differences count in equality.
TEST(ClientStatesTest, CodedFormsAndEquality) {
    struct Case {
        const char* what;
        std::function<Value()> encoded;
        Value expected;
    };
    Value connected = {{"rawCase", "connected"},
                       {"value", {{"bcyDeviceInfo", {{"name", "Phone"}, {"uuid", "6E8A3B0C-1D2F-4A5B-9C8D-7E6F5A4B3C2D"}}},
                                  {"attachedPhysically", true}}}};
    std::vector<Case> cases = {
        {"authenticated 0", [] { return toValue(AuthenticationState(AuthenticationState::authenticated{authType(0)})); },
         {{"rawCase", "authenticated"}, {"value", 0}}},
        {"authenticated 1", [] { return toValue(AuthenticationState(AuthenticationState::authenticated{authType(1)})); },
         {{"rawCase", "authenticated"}, {"value", 1}}},
        {"unauthenticated", [] { return toValue(AuthenticationState(AuthenticationState::unauthenticated{})); },
         {{"rawCase", "unauthenticated"}}},
        {"manual", [] { return toValue(AuthenticationState(AuthenticationState::manualPairingInProgress{})); },
         {{"rawCase", "manualPairingInProgress"}}},
        {"unavailable", [] { return toValue(ConnectionState(ConnectionState::unavailable{})); }, {{"rawCase", "unavailable"}}},
        {"available", [] { return toValue(ConnectionState(ConnectionState::available{false})); },
         {{"rawCase", "available"}, {"value", false}}},
        {"connected", [] { return toValue(ConnectionState(ConnectionState::connected{bcy(), true})); }, connected},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Value v = tc.encoded();
        EXPECT_EQ(v, tc.expected);
        // The case name has to be written first, which is checked separately from the comparison
        // of the whole tree.
        EXPECT_EQ(v.begin().key(), "rawCase");
        // A second guard beside the literals: only the three cases with a payload may write
        // "value", and an empty or null one for the others would be a failure.
        if (v.contains("value") && v["rawCase"] != "authenticated" && v["rawCase"] != "available" &&
            v["rawCase"] != "connected") {
            ADD_FAILURE() << "value written for a case without one";
        }
    }
    for (auto& s : {AuthenticationState(AuthenticationState::authenticated{authType(0)}),
                    AuthenticationState(AuthenticationState::authenticated{authType(1)}),
                    AuthenticationState(AuthenticationState::unauthenticated{}),
                    AuthenticationState(AuthenticationState::manualPairingInProgress{})}) {
        EXPECT_EQ(decode<AuthenticationState>(toValue(s)), s);
    }
    for (auto& s : {ConnectionState(ConnectionState::unavailable{}), ConnectionState(ConnectionState::available{true}),
                    ConnectionState(ConnectionState::available{false}), ConnectionState(ConnectionState::connected{bcy(), false})}) {
        EXPECT_EQ(decode<ConnectionState>(toValue(s)), s);
    }

    // The payload takes part in equality, so two authenticated states of different type are
    // different states.
    EXPECT_NE(AuthenticationState(AuthenticationState::authenticated{authType(0)}),
              AuthenticationState(AuthenticationState::authenticated{authType(1)}));
    EXPECT_TRUE(AuthenticationState(AuthenticationState::authenticated{authType(0)}).isAuthenticated());
    // An unknown raw value gives an empty result and not a fallback type.
    EXPECT_FALSE(AuthenticationType::fromRawValue(2));
    EXPECT_EQ(ConnectionState(ConnectionState::connected{bcy(), true}), ConnectionState(ConnectionState::connected{bcy(), true}));
    EXPECT_NE(ConnectionState(ConnectionState::connected{bcy(), true}), ConnectionState(ConnectionState::connected{bcy(), false}));
    EXPECT_NE(ConnectionState(ConnectionState::available{true}), ConnectionState(ConnectionState::available{false}));
    EXPECT_NE(ConnectionState(ConnectionState::available{false}), ConnectionState(ConnectionState::unavailable{}));

    // The internal state also carries another authentication state and a callback. Neither can be
    // sent to a client, so the conversion keeps just the fact that manual pairing is in progress.
    AuthenticationStateInternal pairing(AuthenticationStateInternal::manualPairingInProgress{
        AuthenticationState::authenticated{authType(1)}, [](PairingOutcome) {}});
    EXPECT_EQ(authenticationStateFrom(pairing), AuthenticationState(AuthenticationState::manualPairingInProgress{}));
    EXPECT_EQ(connectionStateFrom(ConnectionStateInternal(ConnectionState::available{true})),
              ConnectionState(ConnectionState::available{true}));
}

TEST(ClientStatesTest, DecodingAcceptsAndRefuses) {
    struct Case {
        Value coded;
        bool authentication;  // else connection
        bool ok;
    };
    // A payload that is missing or of the wrong type is refused, so the number 1 does not pass for
    // a boolean. A payload on a case that has none is ignored, as are unknown keys. Case names are
    // matched exactly, hence the refusal of "Connected".
    std::vector<Case> cases = {
        {{{"rawCase", "authenticated"}}, true, false},
        {{{"rawCase", "unauthenticated"}, {"value", 1}}, true, true},
        {{{"rawCase", "authenticated"}, {"value", 2}}, true, false},
        {{{"value", 1}}, true, false},
        {{{"rawCase", "Connected"}}, false, false},
        {{{"rawCase", "available"}}, false, false},
        {{{"rawCase", "available"}, {"value", 1}}, false, false},
        {{{"rawCase", "connected"}, {"value", {{"attachedPhysically", true}}}}, false, false},
        {{{"rawCase", "unavailable"}, {"value", "ignored"}, {"other", 1}}, false, true},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.coded.dump());
        // The flag picks the type to decode as, because a case name is only meaningful for one of
        // the two state types.
        std::string r = tc.authentication ? decodeFailure<AuthenticationState>(tc.coded) : decodeFailure<ConnectionState>(tc.coded);
        EXPECT_EQ(r == "decoded", tc.ok) << r;
    }
}

// Outcomes are coded flat: the name is under "raw" and the fields sit beside it, unlike the
// states, which nest theirs under "value". An absent throttle time leaves no key.
TEST(PairingOutcomeTest, CodedForms) {
    struct Case {
        PairingOutcome outcome;
        Value expected;
    };
    Error failure("com.quorvel.dt.TandrelError", 1002, "Pairing failed.");
    std::vector<Case> cases = {
        {PairingOutcome::success{}, {{"raw", "success"}}},
        {PairingOutcome::awaitingUserConsent{}, {{"raw", "awaitingUserConsent"}}},
        {PairingOutcome::challenge{true, std::nullopt}, {{"raw", "challenge"}, {"lastAttemptIncorrect", true}}},
        {PairingOutcome::challenge{false, 30}, {{"raw", "challenge"}, {"lastAttemptIncorrect", false}, {"throttleSeconds", 30}}},
        {PairingOutcome::failure{failure}, {{"raw", "failure"}, {"error", toValue(failure)}}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.expected.dump());
        Value v = toValue(tc.outcome);
        EXPECT_EQ(v, tc.expected);
        auto back = decode<PairingOutcome>(v);
        // Compares which alternative came back. The payloads of the challenge and failure cases
        // are then checked one by one, the error by its kind.
        EXPECT_EQ(back.value.index(), tc.outcome.value.index());
        if (auto c = back.as<PairingOutcome::challenge>()) {
            EXPECT_EQ(c->throttleSeconds, tc.outcome.as<PairingOutcome::challenge>()->throttleSeconds);
        }
        if (auto f = back.as<PairingOutcome::failure>()) {
            EXPECT_TRUE(f->error.sameKind(failure));
        }
    }
    // Names are case-sensitive here as well, and a failure without its error is refused.
    EXPECT_NE(decodeFailure<PairingOutcome>({{"raw", "Success"}}), "decoded");
    EXPECT_NE(decodeFailure<PairingOutcome>({{"raw", "failure"}}), "decoded");
}

// An absent optional writes no key at all, not a null. The comparison with a vector also fixes the
// order in which the eight keys are written.
TEST(DeviceInfoTest, EveryOptionalAbsentWritesExactlyEightKeys) {
    auto coded = encode(minimalDeviceInfo());
    std::vector<std::string> keys;
    for (auto& [k, v] : coded.value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "connectionState", "networkAdvertActive", "authState", "udid",
                                              "isWirelesslyPairableDevice", "monotonicIdentifier", "endpoint"}));
    ASSERT_EQ(coded.fds.size(), 1u);
    // The endpoint is written as an index into the descriptor list. There is just one descriptor,
    // so the index is 0.
    EXPECT_EQ(coded.value["endpoint"], (Value{{"$fd", 0}}));

    // Without the IPC coder there is no way to carry the endpoint.
    EXPECT_THROW(toValue(minimalDeviceInfo()), EncodingError);

    Value v = coded.value;
    // A null under an optional key is read as absent, although the encoder itself leaves such keys
    // out.
    v["model"] = nullptr;
    auto back = decode<DeviceInfo>(v, coded.fds);
    EXPECT_FALSE(back.model);
    EXPECT_EQ(back.monotonicIdentifier, 3u);
    // Removes one required key at a time from a fresh copy, so each refusal can be put down to
    // that key alone.
    for (const char* required : {"monotonicIdentifier", "endpoint", "name", "authState"}) {
        Value missing = coded.value;
        missing.erase(required);
        EXPECT_NE(decodeFailure<DeviceInfo>(missing, coded.fds), "decoded") << required;
    }
    Value dangling = coded.value;
    // Index 3 points past a list that holds one descriptor, so decoding has to fail instead of
    // producing a record without a usable endpoint.
    dangling["endpoint"] = {{"$fd", 3}};
    EXPECT_NE(decodeFailure<DeviceInfo>(dangling, coded.fds), "decoded");
}

TEST(DeviceInfoTest, FullRecordAndThePairableFlag) {
    DeviceInfo full("Name", std::string("Model"), 0x8030u, "UDID", Bytes{1, 2}, ConnectionState::connected{bcy(), true},
                    WirelessConnectivity::all(), TransportProtocolType::quic, true,
                    AuthenticationState::authenticated{authType(1)}, bcy("Untrusted"), IPv6Address::fromText("fd00::2"),
                    Bytes{9}, WirelesslyPairableDeviceInfo{}, ControlChannelConnectionWireProtocolVersion::make(19), 42,
                    someEndpoint());
    // The flag was not passed in: it follows from the pairable info being present, even when that
    // info is empty.
    EXPECT_TRUE(full.isWirelesslyPairableDevice);
    auto coded = encode(full);
    // The eight keys of the minimal record plus the ten optional fields filled in above make 18.
    EXPECT_EQ(coded.value.size(), 18u);
    EXPECT_EQ(coded.value["tunnelDeviceAddress"], "fd00::2");
    EXPECT_EQ(coded.value["wireProtocolVersion"], 19);
    // An info without content is written as an empty object, which keeps it apart from an absent
    // one that writes no key.
    EXPECT_EQ(coded.value["wirelesslyPairableDeviceInfo"], Value::object());
    auto back = decode<DeviceInfo>(coded.value, coded.fds);
    EXPECT_EQ(back.connectionState, full.connectionState);
    EXPECT_EQ(back.untrustedBCYDeviceInfo, full.untrustedBCYDeviceInfo);
    EXPECT_EQ(back.transportProtocolType, TransportProtocolType::quic);
    EXPECT_EQ(back.wireProtocolVersion->rawValue(), 19);
    EXPECT_EQ(back.silmark, 0x8030u);

    // Taking the info away through the setter clears the flag too, so within the process the two
    // stay in step.
    full.setWirelesslyPairableDeviceInfo(std::nullopt);
    EXPECT_FALSE(full.isWirelesslyPairableDevice);
    EXPECT_FALSE(minimalDeviceInfo().isWirelesslyPairableDevice);

    // When decoding, the flag is taken as coded and not worked out again: set to true without any
    // info, it stays true while the info stays absent.
    Value flagged = encode(minimalDeviceInfo()).value;
    flagged["isWirelesslyPairableDevice"] = true;
    // These descriptors come from a second encoding. That works because a minimal record always
    // refers to index 0, and this list has its endpoint there.
    auto fds = encode(minimalDeviceInfo()).fds;
    auto asCoded = decode<DeviceInfo>(flagged, fds);
    EXPECT_TRUE(asCoded.isWirelesslyPairableDevice);
    EXPECT_FALSE(asCoded.wirelesslyPairableDeviceInfo());

    // The raw number is kept as it came in, and containment is tested on its bits, so 7 includes
    // everything that all() names.
    auto seven = decode<WirelessConnectivity>(Value(7));
    EXPECT_EQ(seven.rawValue, 7);
    EXPECT_TRUE(seven.contains(WirelessConnectivity::all()));
    EXPECT_EQ(WirelessConnectivity::all(), WirelessConnectivity::localNetwork().unionWith(WirelessConnectivity::bluetooth()));
}

TEST(ServiceEventTest, DecodingTable) {
    // An expected text of "?" means that decoding has to fail but the wording is left open. Other
    // texts have to match exactly.
    struct Case {
        const char* what;
        Value coded;
        std::string expected;  // "decoded" or the failure text
    };
    // The count covers known case names only: two known ones fail with this text, as does none,
    // while a known one next to an unknown key decodes.
    const std::string oneKey = "Invalid number of keys found, expected one.";
    std::vector<Case> cases = {
        {"consent", {{"awaitingUserConsent", Value::object()}}, "decoded"},
        {"consent with a boolean", {{"awaitingUserConsent", true}}, "?"},
        {"two cases", {{"deviceFound", Value::object()}, {"allCurrentDevicesListed", Value::object()}}, oneKey},
        {"no case", Value::object(), oneKey},
        {"extra key", {{"allCurrentDevicesListed", Value::object()}, {"other", 1}}, "decoded"},
        {"assertions without error", {{"tunnelUsageAssertionsInvalidated", {{"assertionIdentifiers", Value::array()}}}}, "?"},
        {"assertions with no identifiers",
         {{"tunnelUsageAssertionsInvalidated", {{"assertionIdentifiers", Value::array()}, {"error", toValue(Error("d", 1))}}}},
         "decoded"},
        {"challenge without lastAttemptIncorrect", {{"pairingChallenge", {{"_0", Value::object()}}}}, "?"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto r = decodeFailure<ServiceEvent>(tc.coded);
        if (tc.expected == "?") EXPECT_NE(r, "decoded");
        else EXPECT_EQ(r, tc.expected);
    }
    // A throttle time of 0 is written and read back as 0. It is not treated as absent, which would
    // leave the key out.
    auto coded = encode(ServiceEvent(ServiceEvent::pairingChallenge{{true, 0}}));
    EXPECT_EQ(coded.value, (Value{{"pairingChallenge", {{"_0", {{"lastAttemptIncorrect", true}, {"throttleSeconds", 0}}}}}}));
    EXPECT_EQ(toValue(PairingChallengeEvent{false, std::nullopt}), (Value{{"lastAttemptIncorrect", false}}));
    EXPECT_EQ(decode<PairingChallengeEvent>({{"lastAttemptIncorrect", true}, {"throttleSeconds", 0}}).throttleSeconds,
              std::optional<std::int64_t>(0));
    // The endpoint lies deep inside the event, yet its descriptor is collected by the same scope,
    // so the event can only be decoded together with that list.
    auto found = encode(ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(minimalDeviceInfo())}));
    EXPECT_EQ(found.value["deviceFound"]["_0"]["deviceInfo"]["udid"], "UDID");
    EXPECT_EQ(decode<ServiceEvent>(found.value, found.fds).caseName(), "deviceFound");
}

// Covers two layers: the coded session event, and its conversion to the event type that clients
// handle. The decoding rules match those of the service events, with one known case name per
// object and unknown keys ignored.
TEST(BeaconingEventTest, CodedFormsAndConversion) {
    using E = CodableDeviceInitiatedPairingBeaconingSessionEvent;
    const std::string oneKey = "Invalid number of keys found, expected one.";
    EXPECT_EQ(toValue(E(E::show{"123456", std::nullopt})), (Value{{"show", {{"pin", "123456"}}}}));
    EXPECT_EQ(toValue(E(E::show{"1", std::string("Mac")})), (Value{{"show", {{"pin", "1"}, {"sendingDevice", "Mac"}}}}));
    EXPECT_EQ(toValue(E(E::empty{})), (Value{{"empty", Value::object()}}));
    struct Case {
        const char* what;
        Value coded;
        std::string expected;
    };
    // The payload of "empty" has to be an object, but what is in it does not matter. "show" needs
    // its pin and "failure" its error.
    std::vector<Case> cases = {
        {"show and success", {{"show", {{"pin", "1"}}}, {"success", Value::object()}}, oneKey},
        {"nothing", Value::object(), oneKey},
        {"success and an unknown key", {{"success", Value::object()}, {"whatever", 1}}, "decoded"},
        {"empty that is no object", {{"empty", 1}}, "?"},
        {"empty with unrelated keys", {{"empty", {{"a", 1}}}}, "decoded"},
        {"show without pin", {{"show", Value::object()}}, "?"},
        {"failure without error", {{"failure", Value::object()}}, "?"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto r = decodeFailure<E>(tc.coded);
        if (tc.expected == "?") EXPECT_NE(r, "decoded");
        else EXPECT_EQ(r, tc.expected);
    }
    auto show = DeviceInitiatedPairingBeaconingSessionEvent::fromCodable(decode<E>({{"show", {{"pin", "42"}}}}));
    ASSERT_TRUE(show && show->as<DeviceInitiatedPairingBeaconingSessionEvent::show>());
    EXPECT_FALSE(show->as<DeviceInitiatedPairingBeaconingSessionEvent::show>()->sendingDevice);
    // The empty event has no counterpart for clients, so the conversion gives nothing, and callers
    // have to check the result before using it.
    EXPECT_FALSE(DeviceInitiatedPairingBeaconingSessionEvent::fromCodable(E(E::empty{})));
    // The error passes through encoding, decoding and conversion in turn, and its domain and code
    // have to survive all three.
    auto failed = DeviceInitiatedPairingBeaconingSessionEvent::fromCodable(
        decode<E>(toValue(E(E::failure{Error("com.quorvel.dt.TandrelError", 1002, "Pairing failed.")}))));
    ASSERT_TRUE(failed);
    auto f = failed->as<DeviceInitiatedPairingBeaconingSessionEvent::failure>();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error.domain(), "com.quorvel.dt.TandrelError");
    EXPECT_EQ(f->error.code(), 1002);
    EXPECT_TRUE(DeviceInitiatedPairingBeaconingSessionEvent::fromCodable(E(E::success{}))->as<DeviceInitiatedPairingBeaconingSessionEvent::success>());
}

TEST(ClientRecordsTest, KeysAndDecodingRules) {
    // Records without fields decode from any value at all.
    for (Value any : {Value(5), Value("text"), Value::object(), Value{{"a", 1}}, Value::array()}) {
        SCOPED_TRACE(any.dump());
        EXPECT_EQ(decodeFailure<EmptyResponse>(any), "decoded");
        EXPECT_EQ(decodeFailure<CreateWakeupTokenCommand>(any), "decoded");
        EXPECT_EQ(decodeFailure<PopulateDeviceMetadataRequest>(any), "decoded");
        EXPECT_EQ(decodeFailure<CancelPairingCommand>(any), "decoded");
        EXPECT_EQ(decodeFailure<CreateWritableCorlithLocationRequest>(any), "decoded");
        EXPECT_EQ(decodeFailure<CopyRemoteUnlockHostKeyRequest>(any), "decoded");
    }
    // Without flags the command is an empty object, and reading it back leaves the flags absent
    // rather than 0.
    EXPECT_EQ(toValue(CreateAssertionCommand()), Value::object());
    EXPECT_FALSE(decode<CreateAssertionCommand>(Value::object()).flags);
    EXPECT_EQ(toValue(CreateAssertionCommand{{}, TDTunnelUsageAssertionFlags{1}}), (Value{{"flags", 1}}));

    InitiatePairingCommand plain;
    // The boolean is written even when false, whereas the absent pairing options leave no key.
    EXPECT_EQ(toValue(plain), (Value{{"requireNonInteractive", false}}));
    InitiatePairingCommand withOption;
    withOption.pairingOptions = PlistValue::Dictionary{{"n", PlistValue(5)}};
    Value v = toValue(withOption);
    // The options are not spelled out in the tree. They travel as one binary value that holds a
    // property list, so property-list kinds come back unchanged.
    ASSERT_TRUE(v["pairingOptions"].is_binary());
    EXPECT_EQ(readPropertyList(v["pairingOptions"].get_binary()), PlistValue(*withOption.pairingOptions));
    EXPECT_EQ(decode<InitiatePairingCommand>(v).pairingOptions, withOption.pairingOptions);

    WakeDeviceCommand wake;
    wake.token = {1, "UDID", Bytes{1, 2, 3, 4, 5, 6}, 4};
    wake.timeout = 600;
    Value w = toValue(wake);
    EXPECT_EQ(decode<WakeDeviceCommand>(w).timeout, 600u);
    std::vector<std::string> tokenKeys;
    for (auto& [k, x] : w["token"].items()) tokenKeys.push_back(k);
    EXPECT_EQ(tokenKeys, (std::vector<std::string>{"tokenVersion", "targetUDID", "targetMACAddress", "networkInterfaceIndex"}));
    // Both faults are put in at once on purpose. The error names the version and not the missing
    // UDID, which shows that the version is checked before the other fields are read. A future
    // layout is then reported as such.
    w["token"]["tokenVersion"] = 2;
    w["token"].erase("targetUDID");
    EXPECT_EQ(decodeFailure<WakeDeviceCommand>(w), "Invalid token version: 2");

    // Unlike the records without fields above, this one has required content, so an empty object
    // is refused.
    EXPECT_NE(decodeFailure<BrowseRequest>(Value::object()), "decoded");
    DeviceCheckInRequest checkIn(ConnectionState::available{true}, AuthenticationState::unauthenticated{}, std::nullopt);
    // Only the two states are written; the expected device info is absent and leaves no key.
    EXPECT_EQ(toValue(checkIn).size(), 2u);
    EXPECT_FALSE(decode<DeviceCheckInRequest>(toValue(checkIn)).expectedUntrustedDeviceInfo);
    // Coding does not judge the PIN: an empty one and one made of letters both pass through
    // unchanged.
    for (std::string pin : {"", "abcd"}) {
        AttemptPairingPinCommand c;
        c.pinAttempt = pin;
        EXPECT_EQ(decode<AttemptPairingPinCommand>(toValue(c)).pinAttempt, pin);
    }
    EXPECT_NE(decodeFailure<BCYDeviceInfo>({{"name", "x"}}), "decoded");
    // Names differ if only their case differs, and equal records have to give equal hashes to work
    // as keys in hashed containers.
    EXPECT_NE(bcy("phone"), bcy("Phone"));
    EXPECT_EQ(std::hash<BCYDeviceInfo>()(bcy()), std::hash<BCYDeviceInfo>()(bcy()));
}

// Eight threads ask for the queue at about the same time. If first use could create it twice, the
// set would hold more than one pointer.
TEST(ClientRecordsTest, DefaultPairingQueueIsOneQueue) {
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<SerialQueue*> seen;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Called before the lock is taken, so the threads really can overlap here. The mutex
            // protects only the set.
            auto q = defaultPairingOperationQ();
            std::lock_guard<std::mutex> g(m);
            seen.insert(q.get());
        });
    }
    // All threads are joined before the set is read, so reading it needs no lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(defaultPairingOperationQ()->label(), "com.quorvel.dt.feldric.vuvarorivezo.default.pairingq");
}

}  // namespace
