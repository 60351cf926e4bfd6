/*
 * Checks the named mutex, which holds a name through a lock file in RuntimeDir. A second holder of
 * the same name fails even in the same process, while other names are independent. Release and
 * destruction free the name and remove the file. A lock left behind by a dead process is taken
 * over.
 */
#include "platform/NamedMutex.h"

#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <QFileInfo>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::NamedMutex;

// Path of the lock file the mutex keeps for a name.
QString LockPath(const QString& name) {
    return platform::RuntimeDir() + "/" + name + ".lock";
}

TEST(NamedMutexTest, SecondHolderInTheSameProcessFailsUntilRelease) {
    NamedMutex first("VEK_Net_Opc_Server_App");
    NamedMutex second("VEK_Net_Opc_Server_App");
    NamedMutex other("VEK_Net_Opc_Mgr");

    ASSERT_TRUE(first.TryAcquire());
    EXPECT_TRUE(first.IsOwned());
    EXPECT_TRUE(QFileInfo::exists(LockPath("VEK_Net_Opc_Server_App")));
    EXPECT_FALSE(second.TryAcquire());
    EXPECT_FALSE(second.IsOwned());
    EXPECT_TRUE(other.TryAcquire());

    first.Release();
    EXPECT_FALSE(first.IsOwned());
    EXPECT_FALSE(QFileInfo::exists(LockPath("VEK_Net_Opc_Server_App")));
    EXPECT_TRUE(second.TryAcquire());
    // second now holds the name, so first cannot take it back.
    EXPECT_FALSE(first.TryAcquire());
}

TEST(NamedMutexTest, DestructionReleasesTheName) {
    {
        NamedMutex holder("VekScoped");
        ASSERT_TRUE(holder.TryAcquire());
    }
    NamedMutex next("VekScoped");
    EXPECT_TRUE(next.TryAcquire());
}

TEST(NamedMutexTest, LockOfADeadProcessIsTakenOver) {
    const QString name = "VekDeadOwner";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so no destructor runs and the lock file stays behind, which
    // the parent checks.
    if (child == 0) {
        // Acquire and die without releasing.
        NamedMutex mutex(name);
        ::_exit(mutex.TryAcquire() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(QFileInfo::exists(LockPath(name)));

    NamedMutex survivor(name);
    EXPECT_TRUE(survivor.TryAcquire());
}

}  // namespace
