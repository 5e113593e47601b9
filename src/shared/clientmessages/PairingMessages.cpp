/*
 * Keeps the queue in a function-local static, so concurrent first callers still get the same
 * object.
 */
#include "shared/clientmessages/PairingMessages.hpp"

namespace tandrel {

QueuePtr defaultPairingOperationQ() {
    static const QueuePtr q = SerialQueue::create("com.quorvel.dt.feldric.vuvarorivezo.default.pairingq");
    return q;
}

}  // namespace tandrel
