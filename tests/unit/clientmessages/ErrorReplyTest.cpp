/*
 * Starts a listener and a client in one process for each table row, lets the handler of an unpair
 * request fail, and checks the domain and code of the error that comes back. The request goes from
 * the client over the anonymous endpoint to an accepted peer, whose event handler passes it to the
 * dispatcher. The handler then throws or completes with the row's error, and the reply lands in a
 * promise the test waits on. The rows share one serial queue but no connections.
 */
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelError.hpp"

// What a client receives when a request handler fails with an error that is not yet a
// TandrelError, over a real IPC connection.

using namespace tandrel;
using CCE = ControlChannelConnectionError;

TEST(ErrorReplyTest, ClientsGetTheCodesOfTheErrorModelWhateverPathTheErrorTook) {
    TandrelError::setTandrelNormalizationProviders();
    struct Case {
        const char* path;
        Error error;
        bool thrown;
        std::int64_t expected;
    };
    // Most expectations are literal codes, so a changed mapping shows up here. The transportError
    // row takes its code from networkingError() instead and shows that not every control channel
    // error ends up as 1005.
    const Case cases[] = {
        {"typed, completion", CCE(CCE::Code::internalStateError), false, 1005},
        {"plain copy, completion", Error(CCE(CCE::Code::internalStateError)), false, 1005},
        {"plain copy, completion", Error(CCE(CCE::Code::unsupportedWireProtocol)), false, 1005},
        {"plain copy, thrown", Error(CCE(CCE::Code::unsupportedWireProtocol)), true, 1005},
        {"plain copy, completion", Error(CCE(CCE::Code::transportError)), false, TandrelError::networkingError().code()},
        {"already a TandrelError", TandrelError::deviceNotFound(), false, 1000},
    };
    auto queue = SerialQueue::create("error-reply-test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto listener = WispListener::anonymous(queue).value();
        auto dispatcher = std::make_shared<WispMessageDispatcher>();
        // A synchronous handler can fail by throwing, while the other kind hands its error to the
        // completion. Both routes have to give the client the same code.
        if (c.thrown) {
            dispatcher->registerSyncHandler<UnpairRequest, EmptyResponse>(
                [error = c.error](UnpairRequest, const WispMessageDispatcher::Context&) -> EmptyResponse { throw error; });
        } else {
            dispatcher->registerHandler<UnpairRequest, EmptyResponse>(
                [error = c.error](UnpairRequest, const WispMessageDispatcher::Context&,
                                  WispMessageDispatcher::Completion<EmptyResponse> completion) { completion(error); });
        }
        std::vector<std::shared_ptr<WispConnection>> peers;
        listener->setPeerConnectionHandler([&peers, dispatcher](Result<std::shared_ptr<WispConnection>> peer) {
            if (!peer) return;
            auto connection = peer.value();
            peers.push_back(connection);
            // The connection stores this handler, so a strong pointer in it would keep the
            // connection alive through itself. The peers vector holds the strong reference
            // instead.
            std::weak_ptr<WispConnection> weak = connection;
            connection->setEventHandler([weak, dispatcher](Result<IpcMessage> message) {
                auto p = weak.lock();
                if (p && message) dispatcher->dispatch(std::move(message).value(), p);
            });
            connection->activate();
        });
        listener->activate();

        auto client = SystemWispConnection::connect(listener->endpoint(), nullptr);
        client->setEventHandler([](Result<IpcMessage>) {});
        client->activate();
        test::Promise<Result<EmptyResponse>> answer;
        send<EmptyResponse>(*client, UnpairRequest{}, nullptr,
                            std::function<void(Result<EmptyResponse>)>([&](Result<EmptyResponse> r) { answer.set(r); }));
        auto got = answer.wait(std::chrono::seconds(30));
        // An empty value means that no reply came within 30 seconds, which is a different failure
        // from a reply that carries success.
        ASSERT_TRUE(got);
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error().domain(), kTandrelErrorDomain);
        EXPECT_EQ(got->error().code(), c.expected);
        client->cancel();
        // The connection handler refers to peers by reference, so the cancelling is done on the
        // listener's queue before the vector goes out of scope.
        queue->sync([&] {
            for (auto& p : peers) p->cancel();
            listener->cancel();
        });
    }
}
