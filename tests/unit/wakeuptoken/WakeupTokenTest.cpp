/*
 * Checks a DeviceWakeupToken's property list form, what restoring it refuses, and a wake request
 * sent over IPC. One helper gives a finished token, the other the raw entries that cases edit
 * before restoring. In the last test a listener in this process answers as the daemon: requests go
 * from the client to daemonQueue, where the shared lists are touched, and answers return on the
 * client's queue. That test alters process-wide state, the XDG_RUNTIME_DIR variable and the
 * version management environment, and puts both back at its end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.hpp"
#include "clientapi/Facades.hpp"
#include "platform/coding/CodingError.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DeviceCommands.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

using namespace tandrel;

namespace {

// The UDID is repeated as a literal in the daemon handler below, which refuses any other, so the
// two have to change together.
DeviceWakeupToken sampleToken() {
    DeviceWakeupToken t;
    t.targetUDID = "00008301-000A1C2E3F40802E";
    t.targetMACAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    t.networkInterfaceIndex = 7;
    return t;
}

// Built by hand and not from a token, so a case can drop an entry or give it a wrong type before
// it is encoded.
PlistValue::Dictionary tokenDictionary() {
    return {{"tokenVersion", PlistValue(1)},
            {"targetUDID", PlistValue("UDID-1")},
            {"targetMACAddress", PlistValue(Bytes{1, 2, 3, 4, 5, 6})},
            {"networkInterfaceIndex", PlistValue(3)}};
}

}  // namespace

TEST(DeviceWakeupToken, SerialisedFormRoundTrips) {
    auto bytes = sampleToken().data();
    ASSERT_TRUE(bytes);
    // Guards the read of the first eight bytes below. They are the signature of a binary property
    // list.
    ASSERT_GE(bytes->size(), 8u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    auto plist = readPropertyList(*bytes);
    ASSERT_TRUE(plist.is<PlistValue::Dictionary>());
    const auto& d = *plist.get<PlistValue::Dictionary>();
    // Pins the format to exactly four entries; a new field would have to change this count.
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at("tokenVersion"), PlistValue(1));
    EXPECT_EQ(d.at("targetMACAddress"), PlistValue(Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));

    auto back = DeviceWakeupToken::create(*bytes);
    EXPECT_EQ(back.tokenVersion, 1u);
    EXPECT_EQ(back.targetUDID, "00008301-000A1C2E3F40802E");
    EXPECT_EQ(back.targetMACAddress, sampleToken().targetMACAddress);
    EXPECT_EQ(back.networkInterfaceIndex, 7);

    // Extra entries are read past, and gone after the next serialisation.
    auto extra = tokenDictionary();
    extra["note"] = PlistValue("kept elsewhere");
    auto withExtra = DeviceWakeupToken::create(writeBinaryPropertyList(extra));
    EXPECT_EQ(withExtra.targetUDID, "UDID-1");
    EXPECT_EQ(readPropertyList(*withExtra.data()).get<PlistValue::Dictionary>()->count("note"), 0u);

    // The XML form restores too.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>tokenVersion</key><integer>1</integer><key>targetUDID</key><string>X</string>"
        "<key>targetMACAddress</key><data>AQIDBAUG</data><key>networkInterfaceIndex</key><integer>-1</integer>"
        "</dict></plist>";
    // Restoring accepts either encoding although data() writes the binary one. The index of -1
    // shows that the field is signed.
    auto fromXml = DeviceWakeupToken::create(Bytes(xml.begin(), xml.end()));
    EXPECT_EQ(fromXml.networkInterfaceIndex, -1);
    EXPECT_EQ(fromXml.targetMACAddress, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(DeviceWakeupToken, RestoringRefusesWhatIsNoVersionOneToken) {
    struct Case {
        const char* name;
        // Gets a fresh, valid dictionary for each case, so one entry at a time is wrong.
        std::function<void(PlistValue::Dictionary&)> change;
        DecodingError::Kind kind;
        const char* path;
        const char* description;  // checked when set
    };
    const Case cases[] = {
        {"version 2", [](auto& d) { d["tokenVersion"] = PlistValue(2); }, DecodingError::Kind::dataCorrupted,
         "tokenVersion", "Invalid token version: 2"},
        {"no version", [](auto& d) { d.erase("tokenVersion"); }, DecodingError::Kind::keyNotFound, "tokenVersion",
         nullptr},
        {"no UDID", [](auto& d) { d.erase("targetUDID"); }, DecodingError::Kind::keyNotFound, "targetUDID", nullptr},
        {"address as text", [](auto& d) { d["targetMACAddress"] = PlistValue("02:11"); },
         DecodingError::Kind::typeMismatch, "targetMACAddress", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = tokenDictionary();
        c.change(d);
        try {
            DeviceWakeupToken::create(writeBinaryPropertyList(d));
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test as well.
            ADD_FAILURE() << "restored";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // A missing key is named in the description; other failures sit at the key's path.
            std::string where = e.kind() == DecodingError::Kind::keyNotFound ? e.description() : e.codingPath();
            EXPECT_NE(where.find(c.path), std::string::npos) << where;
            if (c.description) {
                EXPECT_NE(e.description().find(c.description), std::string::npos) << e.description();
            }
        }
    }

    // A token whose version was changed still serialises, but no longer restores.
    auto changed = sampleToken();
    changed.tokenVersion = 2;
    auto bytes = changed.data();
    ASSERT_TRUE(bytes);
    // data() does not check the version; the refusal comes from create.
    EXPECT_THROW(DeviceWakeupToken::create(*bytes), DecodingError);

    const std::string junk = "no property list";
    // Input that is no property list at all fails while it is parsed, before entries are looked
    // at, and so with a different exception type than the cases above.
    EXPECT_THROW(DeviceWakeupToken::create(Bytes(junk.begin(), junk.end())), PropertyListError);
}

// The daemon's side played by a listener in this process, in a runtime folder of the test's own.
TEST(DeviceWakeupToken, WakeRequestReachesTheDaemonAndReturnsItsAnswer) {
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/tandrel-wake.XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    test::recordForSweep("dir", pattern);
    const std::filesystem::path base = pattern;
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the pointer from getenv. From then on oldRuntime
    // only tells whether the variable was set.
    std::string savedRuntime = oldRuntime ? oldRuntime : "";
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    // No daemon is installed here: the version check fails, logs, and the request goes on.
    WispServiceVersionManagement::Environment env;
    // A path in the new folder that is never created, so no installed version is found there.
    env.installedFrameworksPath = (base / "none").string();
    // Returns at once, so a pause in the version check costs the test no time.
    env.pause = [](std::chrono::milliseconds) {};
    WispServiceVersionManagement::setEnvironmentForTesting(env);

    auto daemonQueue = SerialQueue::create("test.daemon");
    auto listener = WispListener::service(WispServiceVersionManagement::kServiceLabel, ServiceScope::perUser, daemonQueue);
    ASSERT_TRUE(listener.ok()) << listener.error().description();
    // Keeps accepted connections alive, because their event handlers hold only weak references.
    // Like timeouts, it is used on daemonQueue alone and needs no lock.
    std::vector<std::shared_ptr<WispConnection>> peers;
    std::vector<std::uint64_t> timeouts;
    WispMessageDispatcher dispatcher;
    dispatcher.registerSyncHandler<WakeDeviceCommand, EmptyResponse>(
        [&](WakeDeviceCommand command, const WispMessageDispatcher::Context&) -> EmptyResponse {
            // Recorded before the UDID is checked, so the refused request's time-out appears in
            // the list too.
            timeouts.push_back(command.timeout);
            if (command.token.targetUDID != "00008301-000A1C2E3F40802E") throw TandrelError::deviceNotFound();
            return {};
        });
    listener.value()->setPeerConnectionHandler([&](Result<std::shared_ptr<WispConnection>> peer) {
        if (!peer) return;
        auto p = peer.value();
        peers.push_back(p);
        p->setTargetQueue(daemonQueue);
        // The connection owns its event handler; a strong reference captured there would keep the
        // connection alive through itself.
        std::weak_ptr<WispConnection> weak = p;
        p->setEventHandler([&dispatcher, weak](Result<IpcMessage> m) {
            if (auto p = weak.lock(); p && m) dispatcher.dispatch(std::move(m).value(), p);
        });
        // Comes last, once the queue and handler are set, so that no message arrives before there
        // is something to take it.
        p->activate();
    });
    daemonQueue->sync([&] { listener.value()->activate(); });

    auto clientQueue = SerialQueue::create("test.client");
    test::Promise<std::pair<bool, std::optional<Error>>> woke;
    // Whether the queue is current can only be seen inside the callback, so that is stored along
    // with the error.
    sampleToken().wakeDevice(clientQueue, 600, [&](std::optional<Error> e) { woke.set({clientQueue->isCurrent(), e}); });
    auto answer = woke.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->first) << "the answer arrives on the given queue";
    EXPECT_FALSE(answer->second) << answer->second->description();

    auto unknown = sampleToken();
    unknown.targetUDID = "OTHER";
    test::Promise<std::optional<Error>> refused;
    unknown.wakeDevice(clientQueue, 5, [&](std::optional<Error> e) { refused.set(e); });
    auto refusal = refused.wait();
    // Two levels: the outer optional says that an answer came at all, the inner one that it
    // carries an error.
    ASSERT_TRUE(refusal && *refusal);
    EXPECT_EQ((*refusal)->code(), TandrelError::deviceNotFound().code());

    // The public class takes 32 bits, which reach the daemon zero-extended.
    test::Promise<std::optional<TDError>> widest;
    // 0xFFFFFFFF has to arrive as 4294967295; a sign-extended value would have all 64 bits set.
    TDDeviceWakeupToken(toOpaque(std::make_shared<const DeviceWakeupToken>(sampleToken())))
        .wakeDevice(publicQueue(clientQueue), 0xFFFFFFFFu, [&](std::optional<TDError> e) { widest.set(e); });
    auto widestAnswer = widest.wait();
    ASSERT_TRUE(widestAnswer);
    EXPECT_FALSE(*widestAnswer);

    // Runs on daemonQueue, where both lists are filled. The handlers refer to locals of this test,
    // so listener and connections are cancelled before those go out of scope. The order of the
    // time-outs is fixed because each answer was awaited before the next request.
    daemonQueue->sync([&] {
        EXPECT_EQ(timeouts, (std::vector<std::uint64_t>{600, 5, 0xFFFFFFFFull})) << "a time-out over 60 s goes out unchanged";
        listener.value()->cancel();
        for (auto& p : peers) p->cancel();
        peers.clear();
    });
    WispServiceVersionManagement::setEnvironmentForTesting(std::nullopt);
    // A variable that was unset before is removed again, which is not the same as setting it to an
    // empty string.
    if (oldRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(base);
}
