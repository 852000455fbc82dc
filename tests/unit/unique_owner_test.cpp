/*
 * Checks that the two owners, one for descriptors and one for C-style handles, survive being reset
 * to what they already hold, and still release it when it is replaced or the owner goes.
 */
#include "platform/unique_fd.hpp"
#include "platform/unique_handle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace
{

TEST(UniqueFdTest, KeepsItsDescriptorOnAResetToItself)
{
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());
    fd.reset(fd.get());
    EXPECT_TRUE(fd.isValid());
    EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0) << "the owned descriptor was closed";

    const int old = fd.get();
    // The new file is opened while the old descriptor is still held, so it gets a different number
    // and the check on old cannot hit it by chance.
    fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::fcntl(old, F_GETFD), -1) << "the replaced descriptor was left open";
}

// A counted object in the style of the C libraries' own.
struct Counted {
    int references = 1;
};

int released = 0;

// Counts a release only when the last reference goes: from 1, one call brings references to 0 and
// released to 1.
Counted *unrefCounted(Counted *counted)
{
    if (--counted->references == 0)
        ++released;
    return nullptr;
}

TEST(UniqueHandleTest, KeepsItsHandleOnAResetToItself)
{
    Counted counted;
    released = 0;
    {
        platform::UniqueHandle<Counted, unrefCounted> handle(&counted);
        handle.reset(handle.get());
        EXPECT_EQ(handle.get(), &counted);
        EXPECT_EQ(counted.references, 1) << "a reference was dropped";
    }
    EXPECT_EQ(released, 1) << "released once, when the owner went";
}

} // namespace
