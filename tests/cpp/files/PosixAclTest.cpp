/*
 * Checks inheritDefaultAcl, which turns a folder's default ACL into the mode and access ACL of a
 * file created with mode 0666. A table of default ACLs gives each expected result. Each case is
 * also checked against the kernel: the default ACL is set on a temporary folder and a file is
 * created in it. That part is skipped where the file system refuses ACLs. A second test expects no
 * result for malformed or incomplete ACL bytes.
 */
#include "orvex/files/PosixAcl.h"

#include "files/AclFixtures.h"
#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace orvex;
using namespace orvex::testing;

namespace {

struct InheritCase {
    const char* name;
    std::string defaultAcl;
    // Group bits come from the mask where there is one, limited by 0666: a mask of 7 gives group
    // bits 6.
    mode_t mode;
    std::string accessAcl; // empty: none
};

// For example, the fourth case has owning group 6 and mask 4. This gives group bits 4, so mode
// 0644, and the ACL is kept whole as the file's access ACL.
const InheritCase kInheritCases[] = {
    {"owner, group and other only: no ACL of its own",
     aclBytes({{AclUserObj, 6}, {AclGroupObj, 6}, {AclOther, 0}}), 0660, ""},
    {"execute bits are never granted", aclBytes({{AclUserObj, 7}, {AclGroupObj, 7}, {AclOther, 7}}), 0666, ""},
    {"read-only owner", aclBytes({{AclUserObj, 4}, {AclGroupObj, 0}, {AclOther, 0}}), 0400, ""},
    {"a mask restricts the group bits and leaves the owning group's entry",
     aclBytes({{AclUserObj, 6}, {AclGroupObj, 6}, {AclMask, 4}, {AclOther, 4}}), 0644,
     aclBytes({{AclUserObj, 6}, {AclGroupObj, 6}, {AclMask, 4}, {AclOther, 4}})},
    {"named entries stay, the mask loses execute",
     aclBytes({{AclUserObj, 7}, {AclUser, 7, 1}, {AclGroupObj, 4}, {AclGroup, 2, 2}, {AclMask, 7}, {AclOther, 0}}),
     0660,
     aclBytes({{AclUserObj, 6}, {AclUser, 7, 1}, {AclGroupObj, 4}, {AclGroup, 2, 2}, {AclMask, 6}, {AclOther, 0}})},
};

// The case's name stands for it in test names and messages.
void PrintTo(const InheritCase& c, std::ostream* out) { *out << c.name; }

class InheritDefaultAcl : public ::testing::TestWithParam<InheritCase> {};

} // namespace

TEST_P(InheritDefaultAcl, GivesWhatTheKernelGivesAFileCreated0666) {
    const InheritCase& c = GetParam();
    const std::optional<InheritedPermissions> inherited = inheritDefaultAcl(c.defaultAcl, 0666);
    ASSERT_TRUE(inherited);
    EXPECT_EQ(inherited->mode, c.mode);
    EXPECT_EQ(inherited->accessAcl, c.accessAcl);

    // The kernel, where the file system keeps ACLs, agrees.
    TemporaryDirectory directory;
    if (!setAcl(directory.path, kDefaultAclAttribute, c.defaultAcl))
        GTEST_SKIP() << "no POSIX ACLs on this file system";
    const Permissions created = plainlyCreated(directory.path);
    EXPECT_EQ(created.mode, c.mode);
    // value_or("") lets a file with no access ACL match a case's empty string.
    EXPECT_EQ(created.acl.value_or(""), c.accessAcl);
}

INSTANTIATE_TEST_SUITE_P(Cases, InheritDefaultAcl, ::testing::ValuesIn(kInheritCases));

TEST(InheritDefaultAcl, RefusesWhatTheKernelWouldNotKeep) {
    const std::string valid = aclBytes({{AclUserObj, 6}, {AclGroupObj, 6}, {AclOther, 0}});
    std::string otherVersion = valid;
    otherVersion[0] = 1;
    // These should be refused: empty bytes, one byte cut off the end, a changed first byte, an
    // entry with unknown tag 0x40, and ACLs lacking the other, owner or owning group entry.
    const std::string cases[] = {
        "",
        valid.substr(0, valid.size() - 1),
        otherVersion,
        aclBytes({{AclUserObj, 6}, {AclGroupObj, 6}, {static_cast<AclTag>(0x40), 6}, {AclOther, 0}}),
        aclBytes({{AclUserObj, 6}, {AclGroupObj, 6}}),
        aclBytes({{AclGroupObj, 6}, {AclOther, 0}}),
        aclBytes({{AclUserObj, 6}, {AclOther, 0}}),
    };
    for (const std::string& acl : cases)
        EXPECT_FALSE(inheritDefaultAcl(acl, 0666)) << acl.size() << " bytes";
}
