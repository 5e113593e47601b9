#pragma once

#include <openssl/bio.h>

namespace tandrel {

// A BIO method over our own buffers. Made once per kind and never freed: connections may end
// while the process exits. Null when OpenSSL refuses it.
inline BIO_METHOD* makeSourceSinkBioMethod(const char* name, int (*read)(BIO*, char*, int),
                                           int (*write)(BIO*, const char*, int), long (*ctrl)(BIO*, int, long, void*)) {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (m && (!BIO_meth_set_read(m, read) || !BIO_meth_set_write(m, write) || !BIO_meth_set_ctrl(m, ctrl))) {
        BIO_meth_free(m);
        m = nullptr;
    }
    return m;
}

}  // namespace tandrel
