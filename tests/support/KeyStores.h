#pragma once
// Key stores for tests that assemble nodes: the session's real Secret Service (the tests run
// inside tests/support/with-secret-service), each test with its own object.

#include "platform/backends/QtKeychainStore.h"
#include "storage/SecureKeyStore.h"

#include <memory>

namespace nookbox::test {

inline SecureKeyStore sessionKeyStore()
{
    return SecureKeyStore(std::make_shared<QtKeychainStore>(), SecureKeyStore::Mode::secure);
}

}  // namespace nookbox::test
