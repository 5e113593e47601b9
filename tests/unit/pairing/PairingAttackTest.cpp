// Wrong PINs, back-off and tampered messages.
#include <gtest/gtest.h>

#include "PairingHarness.hpp"
#include "platform/pairing/PairingError.hpp"
#include "platform/pairing/PairingMessage.hpp"

namespace tandrel {
namespace {

using test::PairingPipe;
using Prompt = std::pair<std::uint32_t, std::int32_t>;

constexpr std::uint32_t kWrong = kFXPairingPromptFlagLastPINWrong;
constexpr std::uint32_t kThrottle = kFXPairingPromptFlagThrottleValid;

// Time here moves only through advance, so back-offs of minutes are tested without waiting. The
// function that clock returns keeps a raw pointer to this object, which must therefore outlive the
// limiter that was given it.
class FakeClock {
public:
    PairingAttemptLimiter::Clock clock() {
        return [this] { return base_ + std::chrono::seconds(offset_.load()); };
    }
    void advance(int seconds) { offset_ += seconds; }

private:
    std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::atomic<int> offset_{0};
};

std::string wrongFor(const std::string& pin) {
    std::string w = pin;
    // Changing one digit keeps the length and the digits-only form: 123456 becomes 223456, and
    // 999999 wraps to 099999. The PIN must not be empty.
    w[0] = w[0] == '9' ? '0' : static_cast<char>(w[0] + 1);
    return w;
}

struct Answer {
    bool right;
    int advanceSeconds = 0;  // the clock moves this far before the answer
};

// Answer n replies to prompt n, so both lists have the same length in each row; prompts is the
// whole expected sequence, not a sample.
struct WrongPINCase {
    const char* name;
    std::vector<Answer> answers;
    std::vector<Prompt> prompts;
    bool succeeds;
};

// ctest lists parameters by their printed form: the name keeps that stable across runs.
void PrintTo(const WrongPINCase& c, std::ostream* os) { *os << c.name; }

class WrongPINTest : public testing::TestWithParam<WrongPINCase> {};

TEST_P(WrongPINTest, PromptsBackOffAndOutcome) {
    const WrongPINCase& c = GetParam();
    FakeClock clock;
    auto limiter = std::make_shared<PairingAttemptLimiter>(PairingAttemptLimiter::Limits{}, clock.clock());
    PairingPipe pipe;
    std::size_t next = 0;
    pipe.pins = [&](std::uint32_t, std::int32_t) -> std::optional<std::string> {
        // Once the answers are used up the prompt stays open: a session that asks more often than
        // the row allows does not complete, and bothDone fails.
        if (next >= c.answers.size()) return std::nullopt;
        const Answer& a = c.answers[next++];
        // The time passes before the PIN is tried: with 3 s of back-off left, {R, 3} is tried at
        // the moment the back-off ends.
        clock.advance(a.advanceSeconds);
        std::string pin = test::shownPIN(pipe.device);
        return a.right ? pin : wrongFor(pin);
    };
    // Only the device gets the limiter on the fake clock; the host learns of a back-off through
    // its prompts.
    pipe.start(kFXPairingSessionTypeHostPairSetup, kFXPairingSessionTypeDevicePairSetup, nullptr,
               [&](FXPairingSession& s) { s.setAttemptLimiter(limiter); });
    if (c.succeeds) {
        ASSERT_TRUE(pipe.bothDone());
        // A completion without a value means success. Entry 0 exists because the harness records
        // it before it signals done.
        EXPECT_FALSE(pipe.host.completions[0].has_value());
        EXPECT_FALSE(pipe.device.completions[0].has_value());
        EXPECT_EQ(pipe.device.shownPINs.size(), 1u) << "one PIN for every retry of the session";
        EXPECT_FALSE(limiter->backOffRemaining().has_value()) << "success clears the back-off";
    } else {
        ASSERT_TRUE(pipe.bothDone());
        ASSERT_TRUE(pipe.host.completions[0].has_value());
        EXPECT_TRUE(isPairingError(*pipe.host.completions[0], PairingErrorCode::tooManyAttempts));
        ASSERT_TRUE(pipe.device.completions[0].has_value());
        EXPECT_TRUE(isPairingError(*pipe.device.completions[0], PairingErrorCode::tooManyAttempts));
    }
    EXPECT_EQ(pipe.host.promptList(), c.prompts);
    EXPECT_EQ(pipe.device.hides, 1);
    EXPECT_EQ(pipe.host.completionCount(), 1u);
}

const bool R = true, W = false;

// In the last row the first four answers count and the fifth is refused during the back-off. After
// that each W with a time counts and each W without one is refused, so 4 + 6 (after 5, 10, 20, 40,
// 80 and 160 s) make the ten wrong PINs.
INSTANTIATE_TEST_SUITE_P(
    Table, WrongPINTest,
    testing::Values(
        WrongPINCase{"right at once", {{R}}, {{0, 0}}, true},
        WrongPINCase{"flag after a wrong PIN", {{W}, {R}}, {{0, 0}, {kWrong, 0}}, true},
        WrongPINCase{"three free wrong PINs",
                     {{W}, {W}, {W}, {R}},
                     {{0, 0}, {kWrong, 0}, {kWrong, 0}, {kWrong, 0}},
                     true},
        // The fourth wrong PIN starts a 5 s back-off; a try during it is refused and not counted;
        // the right PIN once it is over succeeds.
        WrongPINCase{"back-off, a try during it, then the right PIN",
                     {{W}, {W}, {W}, {W}, {R}, {R, 2}, {R, 3}},
                     {{0, 0}, {kWrong, 0}, {kWrong, 0}, {kWrong, 0}, {kWrong, 0}, {kWrong | kThrottle, 5},
                      {kWrong | kThrottle, 3}},
                     true},
        // Back-offs double (5, 10, 20, ...); the tenth wrong PIN of the session fails it.
        WrongPINCase{"tenth wrong PIN fails the session",
                     {{W}, {W}, {W}, {W}, {W}, {W, 5}, {W}, {W, 10}, {W}, {W, 20}, {W}, {W, 40}, {W}, {W, 80}, {W}, {W, 160}},
                     {{0, 0},
                      {kWrong, 0},
                      {kWrong, 0},
                      {kWrong, 0},
                      {kWrong, 0},
                      {kWrong | kThrottle, 5},
                      {kWrong, 0},
                      {kWrong | kThrottle, 10},
                      {kWrong, 0},
                      {kWrong | kThrottle, 20},
                      {kWrong, 0},
                      {kWrong | kThrottle, 40},
                      {kWrong, 0},
                      {kWrong | kThrottle, 80},
                      {kWrong, 0},
                      {kWrong | kThrottle, 160}},
                     false}),
    [](const testing::TestParamInfo<WrongPINCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, and the
        // names must be unique: "right at once" becomes right_at_once.
        std::string n;
        for (char ch : std::string(info.param.name)) n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
        return n;
    });

// The back-off belongs to the limiter, not to a session: wrong attempts recorded before a session
// exists still hold back two new sessions that share the limiter.
TEST(PairingBackOff, SpansSessionsOfTheProcess) {
    FakeClock clock;
    auto limiter = std::make_shared<PairingAttemptLimiter>(PairingAttemptLimiter::Limits{}, clock.clock());
    // Three wrong attempts are free, and the fourth starts the first back-off of 5 s.
    for (int i = 0; i < 4; ++i) limiter->recordWrongAttempt();
    ASSERT_EQ(limiter->backOffRemaining(), 5u);
    PairingPipe pipe;
    pipe.pins = [](std::uint32_t, std::int32_t) -> std::optional<std::string> { return std::nullopt; };
    pipe.start(kFXPairingSessionTypeHostPairSetup, kFXPairingSessionTypeDevicePairSetup, nullptr,
               [&](FXPairingSession& s) { s.setAttemptLimiter(limiter); });
    ASSERT_TRUE(test::waitUntil([&] { return !pipe.host.promptList().empty(); }));
    // Only the throttle bit is set, because nobody has entered a wrong PIN in this session.
    EXPECT_EQ(pipe.host.promptList()[0], Prompt(kThrottle, 5));
    EXPECT_TRUE(pipe.device.shownPINs.empty()) << "no PIN is shown during a back-off";
    // A fixed-PIN host cannot wait for a prompt: it fails with the back-off.
    PairingPipe fixed;
    // Both sides have the same fixed PIN, so a mismatch cannot be the reason for the failure.
    fixed.start(
        kFXPairingSessionTypeHostPairSetup, kFXPairingSessionTypeDevicePairSetup, [](FXPairingSession& s) { s.setFixedPIN("111111"); },
        [&](FXPairingSession& s) {
            s.setFixedPIN("111111");
            s.setAttemptLimiter(limiter);
        });
    ASSERT_TRUE(fixed.host.done.wait().has_value());
    EXPECT_TRUE(isPairingError(*fixed.host.completions[0], PairingErrorCode::backOff));
    // Exactly 5 s later nothing remains: the back-off ends at its deadline, not after it.
    clock.advance(5);
    EXPECT_FALSE(limiter->backOffRemaining().has_value());
}

// Every item of every message, altered in transit: both sides fail, nothing crashes. Only the
// last message of an exchange cannot fail its sender, which has already finished.
struct Exchange {
    const char* name;
    std::uint32_t hostType, deviceType;
    int lastDeviceMessage;  // index of the device's final message
};

// The flips change the value of an item, dropItem its type byte, and truncate cuts off the last
// byte of the item together with what follows it.
enum class Alteration { flipFirstByte, flipLastByte, dropItem, truncate };

// One untouched pairing supplies identities and stored peers; then a new pipe is run for each of
// the 2 x 2 x 3 x 3 x 4 = 144 combinations of exchange, direction, message, item and alteration.
TEST(PairingTamper, AnyAlteredItemFailsBothSides) {
    auto paired = std::make_unique<PairingPipe>();
    paired->start(
        kFXPairingSessionTypeHostPairSetup, kFXPairingSessionTypeDevicePairSetup, [](FXPairingSession& s) { s.setFixedPIN("123456"); },
        [](FXPairingSession& s) {
            s.setFixedPIN("123456");
            s.setAttemptLimiter(std::make_shared<PairingAttemptLimiter>());
        });
    ASSERT_TRUE(paired->bothDone());

    const Exchange exchanges[] = {
        {"pair-setup", kFXPairingSessionTypeHostPairSetup, kFXPairingSessionTypeDevicePairSetup, 2},
        {"pair-verify", kFXPairingSessionTypeHostPairVerify, kFXPairingSessionTypeDevicePairVerify, 1},
    };
    // Counts the runs in which a message really was altered, so that the test cannot pass with the
    // tampering idle.
    int runs = 0;
    for (const Exchange& x : exchanges) {
        for (bool hostToDevice : {true, false}) {
            for (int index = 0; index < 3; ++index) {
                for (int item = 0; item < 3; ++item) {
                    for (Alteration alteration :
                         {Alteration::flipFirstByte, Alteration::flipLastByte, Alteration::dropItem, Alteration::truncate}) {
                        PairingPipe pipe;
                        // The stores are copied, so peers saved in one run do not reach the next.
                        // Pair-verify needs them: it starts with sides that already know each
                        // other.
                        pipe.host.identity = paired->host.identity;
                        pipe.device.identity = paired->device.identity;
                        pipe.host.store = paired->host.store;
                        pipe.device.store = paired->device.store;
                        std::atomic<bool> altered{false};
                        pipe.tamper = [&](bool dir, int i, Bytes& m) {
                            if (dir != hostToDevice || i != index) return;
                            // Find the item's offset.
                            std::size_t pos = 0;
                            // An item is a type byte, a two-byte length with the high byte first,
                            // and the value. In a message that begins {1, 0, 1, 2, ...} item 1
                            // starts at 3 + 1 = 4.
                            for (int k = 0; k < item && pos + 3 <= m.size(); ++k) pos += 3 + ((m[pos + 1] << 8) | m[pos + 2]);
                            // This message has fewer items than asked for: it goes through
                            // unchanged and altered stays false.
                            if (pos + 3 > m.size()) return;
                            std::size_t len = (m[pos + 1] << 8) | m[pos + 2];
                            switch (alteration) {
                            // The value starts at pos + 3 and its last byte is at pos + 2 + len;
                            // in a one-byte value both flips hit the same byte.
                            case Alteration::flipFirstByte: m[pos + 3] ^= 0xFF; break;
                            case Alteration::flipLastByte: m[pos + 2 + len] ^= 0x01; break;
                            case Alteration::dropItem: m[pos] = 0x7F; break;  // an unknown type is skipped
                            // The length field still promises len bytes while one fewer is
                            // present.
                            case Alteration::truncate: m.resize(pos + 2 + len); break;
                            }
                            altered = true;
                        };
                        // A limiter for each session keeps wrong PINs caused by one run from
                        // starting a back-off in later runs. Pair-verify gets no PIN here.
                        auto configure = [&](FXPairingSession& s) {
                            if (x.hostType == kFXPairingSessionTypeHostPairSetup) s.setFixedPIN("123456");
                            s.setAttemptLimiter(std::make_shared<PairingAttemptLimiter>());
                        };
                        pipe.start(x.hostType, x.deviceType, configure, configure);
                        ASSERT_TRUE(pipe.bothDone()) << x.name << " " << hostToDevice << " " << index << " " << item;
                        // Nothing was altered, so there is no failure to expect and the run is not
                        // counted.
                        if (!altered) continue;
                        ++runs;
                        SCOPED_TRACE(testing::Message() << x.name << (hostToDevice ? " host->device #" : " device->host #")
                                                        << index << " item " << item << " alteration "
                                                        << static_cast<int>(alteration));
                        // The method item is covered by no proof: turned into another valid method it
                        // changes nothing when the device has a fixed PIN, and the pairing goes through.
                        const bool otherValidMethod = x.hostType == kFXPairingSessionTypeHostPairSetup && hostToDevice &&
                                                      index == 0 && item == 1 && alteration == Alteration::flipLastByte;
                        if (otherValidMethod) {
                            EXPECT_FALSE(pipe.host.completions[0].has_value());
                            EXPECT_FALSE(pipe.device.completions[0].has_value());
                            continue;
                        }
                        ASSERT_TRUE(pipe.host.completions[0].has_value()) << "host succeeded";
                        // The device has completed without error by the time its last message is
                        // altered, so only the host can notice: for pair-setup that is message 2,
                        // counted from 0.
                        const bool deviceFinishedFirst = !hostToDevice && index == x.lastDeviceMessage;
                        EXPECT_EQ(pipe.device.completions[0].has_value(), !deviceFinishedFirst);
                        EXPECT_EQ(pipe.host.completionCount(), 1u);
                        EXPECT_EQ(pipe.device.completionCount(), 1u);
                        EXPECT_FALSE(pipe.host.session->openStreamWithName("main").ok());
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 50);
}

TEST(PairingTamper, DecoderRefusesMalformedMessages) {
    // The bytes are type, two-byte length and value: {1, 0, 1, 2} is type 1 with length 1 and
    // value 2. In the overlong case 0x0FA0 announces 4000 bytes and one follows; in the last case
    // the header has two of its three bytes.
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    } cases[] = {
        {"empty", {}, true},
        {"state", {1, 0, 1, 2}, true},
        {"unknown type skipped", {0x42, 0, 2, 9, 9, 1, 0, 1, 2}, true},
        {"repeated type", {1, 0, 1, 2, 1, 0, 1, 3}, false},
        {"fixed size wrong", {1, 0, 2, 2, 2}, false},
        {"public key of another size", {4, 0, 3, 1, 2, 3}, false},
        {"length beyond the end", {6, 0x0F, 0xA0, 1}, false},
        {"header cut", {1, 0}, false},
    };
    for (const Case& c : cases) {
        auto m = PairingMessage::decode(c.bytes);
        EXPECT_EQ(m.ok(), c.ok) << c.name;
    }
    EXPECT_FALSE(PairingMessage::decode(Bytes(PairingMessage::kMaximumSize + 1, 0)).ok());
    PairingMessage m;
    m.setByte(PairingItem::state, 3).set(PairingItem::publicKey, Bytes(32, 7));
    auto round = PairingMessage::decode(m.encode());
    ASSERT_TRUE(round.ok());
    EXPECT_EQ(*round.value().byte(PairingItem::state), 3);
    EXPECT_EQ(*round.value().get(PairingItem::publicKey), Bytes(32, 7));
}

}  // namespace
}  // namespace tandrel
