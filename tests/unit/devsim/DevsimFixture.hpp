#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "DirectoryPairingStore.hpp"
#include "Netns.hpp"
#include "platform/net/NetTypes.hpp"
#include "TestSupport.hpp"

namespace tandrel::test {

// tandrel-devsim in a peer namespace joined to the test's by a veth pair, with its pairing
// store in a temporary directory the test can read; the host's store beside it.
class DevsimTest : public testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root to create network namespaces and veth pairs";
        std::string pattern = test::makeTempDirectory("tandrel-devsim").string();
        root_ = pattern;
        auto host = sim::DirectoryPairingStore::open(root_ / "host");
        ASSERT_TRUE(host.ok());
        hostStore_ = host.value();
        hostStore_->setIdentityDescription("Test Host", "Linux");
        net_ = std::make_unique<PeerNetwork>();
        ASSERT_TRUE(net_->ok());
        ASSERT_TRUE(net_->addLink(uniqueName("tds"), 1));
    }
    void TearDown() override {
        device_.reset();
        net_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // Starts the simulator with these options; its store is root_/<store>.
    void startDevice(std::vector<std::string> options = {}, const std::string& store = "device") {
        std::vector<std::string> argv{buildPath("sim/devsim/tandrel-devsim"), "--store", (root_ / store).string(),
                                      "--listen", "::", "--name", "Sim Phone", "--model", "SimPhone9,1",
                                      "--exit-with-parent"};
        argv.insert(argv.end(), options.begin(), options.end());
        device_ = net_->run(argv);
        // Its identity, then the port it accepts on: the socket listens before that line is out.
        // A loaded machine starts it in its own time; the bound only stops a hang.
        auto identity = device_->waitFor("IDENTITY ", kStartBound);
        ASSERT_TRUE(identity) << "the simulator did not start";
        deviceIdentifier_ = *identity;
        auto port = device_->waitFor("LISTENING ", kStartBound);
        ASSERT_TRUE(port) << "the simulator did not listen";
        port_ = static_cast<std::uint16_t>(std::stoi(*port));
    }
    NetHostPort deviceAddress() const { return NetHostPort{NetHost::fromText(PeerNetwork::peerIPv4(1)), port_}; }

    static constexpr std::chrono::seconds kStartBound{120};

    std::filesystem::path root_;
    std::shared_ptr<sim::DirectoryPairingStore> hostStore_;
    std::unique_ptr<PeerNetwork> net_;
    std::unique_ptr<ChildProcess> device_;
    std::string deviceIdentifier_;
    std::uint16_t port_ = 0;
};

}  // namespace tandrel::test
