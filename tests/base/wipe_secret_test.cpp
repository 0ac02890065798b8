#include "base/wipe_on_exit.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vmr {
namespace {

// A secret that was once longer than the text now holding it left its tail in the buffer beyond
// the end; wiping up to the size alone would leave that tail behind.
TEST(WipeSecret, TheWholeBufferIsWipedNotOnlyTheText) {
    for (const std::size_t length : {std::size_t{7}, std::size_t{300}}) {  // in the string, and on the heap
        SCOPED_TRACE(length);
        std::string secret(length, 's');
        const std::size_t capacity = secret.capacity();
        secret.resize(2);
        wipe_secret(secret);
        ASSERT_EQ(secret.capacity(), capacity);
        // The buffer stays the string's own after resize(), so reading past the size is reading its memory.
        const char* bytes = secret.data();
        for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(bytes[i], '\0') << "byte " << i;
    }
}

}  // namespace
}  // namespace vmr
