#include "orvex/files/RollbackJournal.h"

#include "orvex/files/JournalLayBack.h"
#include "orvex/files/JournaledFile.h"
#include "files/AclFixtures.h"
#include "files/JournalFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

using namespace orvex;
using namespace orvex::testing;
namespace fs = std::filesystem;

namespace {

struct stat statusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// Writes the journal's header, as before the first change to the scene's file.
std::error_code beginJournal(const JournaledScene& scene) {
    RollbackJournal journal(scene.file.get(), scene.journal.get(), statusOf(scene.path));
    return journal.write();
}

} // namespace

// As root: the journal takes the file's owner, group and mode, without execute or set-ID bits.
TEST(RollbackJournal, TakesTheOwnerGroupAndModeOfTheFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const struct {
        uid_t owner;
        gid_t group;
        mode_t mode, journalMode;
    } cases[] = {{1234, 1234, 0640, 0640}, {1234, 4321, 0604, 0604}, {0, 0, 0660, 0660}, {1234, 1234, 06755, 0644}};
    for (const auto& [owner, group, mode, journalMode] : cases) {
        SCOPED_TRACE(std::to_string(owner) + ":" + std::to_string(group));
        JournaledScene scene("old");
        ASSERT_EQ(::fchown(scene.file.get(), owner, group), 0);
        ASSERT_EQ(::fchmod(scene.file.get(), mode), 0);
        ASSERT_FALSE(beginJournal(scene));
        const struct stat journal = statusOf(scene.journalPath);
        EXPECT_EQ(journal.st_uid, owner);
        EXPECT_EQ(journal.st_gid, group);
        EXPECT_EQ(journal.st_mode & 07777, journalMode);
    }
}

// A file's access ACL, named entries and mask included, is the journal's.
TEST(RollbackJournal, TakesTheAccessAclOfTheFile) {
    const std::string acls[] = {
        aclBytes({{AclUserObj, 6}, {AclUser, 6, 1}, {AclGroupObj, 4}, {AclMask, 6}, {AclOther, 0}}),
        aclBytes({{AclUserObj, 6}, {AclUser, 4, 2}, {AclGroupObj, 6}, {AclGroup, 4, 3}, {AclMask, 4}, {AclOther, 4}}),
    };
    for (const std::string& acl : acls) {
        JournaledScene scene("old");
        if (!setAcl(scene.path, kAccessAclAttribute, acl))
            GTEST_SKIP() << "no POSIX ACLs on this file system";
        ASSERT_FALSE(beginJournal(scene));
        EXPECT_EQ(permissionsOf(scene.journalPath), permissionsOf(scene.path));
        EXPECT_EQ(permissionsOf(scene.journalPath).acl, acl);
    }
}

// A file without an ACL of its own, in a folder whose default ACL names a user: the journal
// loses the ACL it took from the folder, whose mask the file's mode would otherwise open.
TEST(RollbackJournal, LosesTheAclItsFolderGaveWhereTheFileHasNone) {
    JournaledScene scene("old");
    const std::string folderAcl =
        aclBytes({{AclUserObj, 6}, {AclUser, 6, 1}, {AclGroupObj, 4}, {AclMask, 6}, {AclOther, 0}});
    if (!setAcl(scene.directory.path, kDefaultAclAttribute, folderAcl))
        GTEST_SKIP() << "no POSIX ACLs on this file system";
    ASSERT_EQ(::fchmod(scene.file.get(), 0640), 0);
    scene.renewJournal();
    ASSERT_TRUE(permissionsOf(scene.journalPath).acl) << "the folder gives the new journal its ACL";
    ASSERT_FALSE(beginJournal(scene));
    EXPECT_EQ(permissionsOf(scene.journalPath), (Permissions{0640, std::nullopt}));
}

// As root, a user who may write another's file but not give its owner away: the journal
// stays the user's, readable by the user alone, and the changes go on (and are laid back).
TEST(RollbackJournal, StaysItsCreatorsWhereTheOwnerCannotBeGiven) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr uid_t owner = 4321, saver = 1234;
    const std::string old = bytesOf(3000, 'o');
    JournaledScene scene(old);
    scene.journal.reset();
    fs::remove(scene.journalPath);
    fs::permissions(scene.directory.path, fs::perms::all);
    ASSERT_EQ(::fchown(scene.file.get(), owner, owner), 0);
    ASSERT_EQ(::fchmod(scene.file.get(), 0666), 0);

    const pid_t child = ::fork();
    if (child == 0) {
        const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(saver) == 0 && ::setuid(saver) == 0;
        const FileDescriptor file(::open(scene.path.c_str(), O_RDWR | O_CLOEXEC)); // as its mode lets it
        const FileDescriptor journal(::open(scene.journalPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (done && file.valid() && journal.valid()) {
            JournaledFile changed(file.get(), journal.get());
            ::_exit(!apply(changed, written(10, 100, 'a')) && !changed.commit() ? 0 : 1);
        }
        ::_exit(1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const struct stat journal = statusOf(scene.journalPath);
    EXPECT_EQ(journal.st_uid, saver);
    EXPECT_EQ(journal.st_gid, saver);
    EXPECT_EQ(permissionsOf(scene.journalPath), (Permissions{0600, std::nullopt}));
    scene.journal.reset(::open(scene.journalPath.c_str(), O_RDONLY | O_CLOEXEC));
    bool laidBack = false;
    ASSERT_FALSE(layBack(scene.journal.get(), scene.file.get(), laidBack));
    EXPECT_TRUE(laidBack);
    EXPECT_TRUE(sameBytes(scene.content(), old));
}

// The journal is locked (flock) from its header on, while its descriptor stays open: a
// process that finds it knows its change is under way.
TEST(RollbackJournal, LockedWhileOpen) {
    JournaledScene scene("old");
    const auto lockFailure = [&scene] { // 0 where another description may lock it
        const FileDescriptor other(::open(scene.journalPath.c_str(), O_RDONLY | O_CLOEXEC));
        return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    };
    EXPECT_EQ(lockFailure(), 0);
    ASSERT_FALSE(beginJournal(scene));
    EXPECT_EQ(lockFailure(), EWOULDBLOCK);
    scene.journal.reset();
    EXPECT_EQ(lockFailure(), 0);
}
