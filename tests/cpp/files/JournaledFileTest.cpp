#include "orvex/files/JournaledFile.h"

#include "orvex/files/JournalLayBack.h"
#include "files/JournalFixtures.h"
#include "files/KilledChild.h"
#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace orvex;
using namespace orvex::testing;

namespace {

constexpr std::uint64_t L = 6000; // the old length of most files below
constexpr std::uint64_t kLarge = JournaledFile::kHeldLimit + 1;

struct ChangeCase {
    const char* what;
    std::vector<Change> changes;
    // The range a whole journal lays back as zeros (the head of a room left unkept).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> zeroed = std::nullopt;
    std::uint64_t oldLength = L;
};

const std::vector<ChangeCase>& changeCases() {
    static const std::vector<ChangeCase> cases = {
        {"held writes overlapping, adjacent and nested",
         {written(100, 50, 'a'), written(120, 50, 'b'), written(170, 30, 'c'), written(110, 10, 'd'), committed()}},
        {"writes within and past the old length",
         {written(L - 20, 100, 'a'), written(L + 500, 10, 'b'), written(3000, 10, 'c'), committed()}},
        {"commits between overlapping writes",
         {written(0, 10, 'a'), committed(), written(5, 10, 'b'), committed(), written(L - 5, 10, 'c'), committed(),
          written(0, 20, 'd'), committed()}},
        {"writes only past the old length", {written(L, 100, 'a'), committed()}},
        {"a write larger than the held limit over held ones",
         {written(100, 50, 'a'), written(300, 20, 'b'), written(120, kLarge, 'c'), written(L - 10, 30, 'd'),
          committed()}},
        {"held writes over a larger one", {written(L - 300, kLarge, 'a'), written(L - 310, 20, 'b'), committed()}},
        {"held writes cut away, then writes within the old length",
         {written(50, 20, 'a'), written(L - 100, 50, 'z'), cutTo(L / 2), written(L / 2 + 100, 10, 'b'),
          written(L - 10, 30, 'c'), committed()}},
        {"cut longer, then shorter than the old length",
         {cutTo(L + 1000), written(L + 500, 10, 'a'), committed(), cutTo(L - 1000), committed()}},
        {"cut to nothing and grown again", {cutTo(0), written(0, 300, 'a'), committed()}},
        {"a write of nothing past the end", {written(L + 100, 0, 'a'), written(0, 1, 'b'), committed()}},
        {"a room left unkept, reached by held and direct writes",
         {leftUnkept(1000, 5800), written(100, 10, 'a'), written(2000, 100, 'b'), written(5790, 20, 'c'), committed()},
         std::pair{1000, 4096}},
        {"a room left unkept shorter than its head",
         {leftUnkept(2000, 2100), written(2050, 10, 'a'), committed()},
         std::pair{2000, 100}},
        {"a room left unkept reaching past the old length",
         {leftUnkept(L - 100, L + 5000), written(L - 50, 10, 'a'), written(0, 10, 'b'), committed()},
         std::pair{L - 100, 100}},
        {"a room left unkept cut away", {leftUnkept(1000, 5800), cutTo(500), committed()}, std::pair{1000, 4096}},
        {"a room left unkept that no change reaches",
         {leftUnkept(1000, 5800), written(100, 10, 'a'), written(5800, 10, 'b'), committed()}},
        {"writes over bytes read before, with held ones, and after a commit",
         {readOf(0, 200), readOf(1000, 50), written(150, 100, 'a'), readOf(140, 150), written(1020, 10, 'b'),
          committed(), readOf(0, 300), written(280, 40, 'c'), written(0, 10, 'd'), committed()}},
        {"writes about a read of committed bytes",
         {written(500, 100, 'a'), committed(), readOf(450, 200), written(460, 20, 'b'), written(590, 30, 'c'),
          committed()}},
        {"a read past a cut", {cutTo(3000), readOf(2900, 400), written(2950, 100, 'a'), committed()}},
        {"old bytes of more than one record", {cutTo(0), written(7, 3, 'a'), committed()}, std::nullopt,
         journal::kRecordLimit + 10},
    };
    return cases;
}

// The room a case leaves unkept, within the old length; empty where none.
std::pair<std::uint64_t, std::uint64_t> unkeptRoom(const ChangeCase& row) {
    for (const Change& change : row.changes)
        if (change.kind == Change::Unkept)
            return {change.start, std::min(change.end, row.oldLength)};
    return {0, 0};
}

bool readsItself(const ChangeCase& row) {
    return std::any_of(row.changes.begin(), row.changes.end(),
                       [](const Change& change) { return change.kind == Change::Read; });
}

} // namespace

// Each case's changes read as plain writes would leave the file, before and after each
// commit (read whole, or as the case reads); once committed the file holds them. Its whole
// journal lays back the old file: a room left unkept holds zeros for its head, and the
// changes' bytes after it.
TEST(JournaledFile, CommitsPlainWritesAndItsJournalLaysBackTheOldFile) {
    for (const ChangeCase& row : changeCases()) {
        SCOPED_TRACE(row.what);
        const std::string old = bytesOf(row.oldLength, 'o');
        JournaledScene scene(old);
        std::string model = old;
        {
            JournaledFile file(scene.file.get(), scene.journal.get());
            ASSERT_FALSE(file.error());
            EXPECT_EQ(file.oldLength(), row.oldLength);
            for (const Change& change : row.changes) {
                const std::uint64_t length = change.end - change.start;
                if (change.kind == Change::Read) {
                    const std::string expected = model.substr(std::min(change.start, model.size()), length);
                    EXPECT_TRUE(sameBytes(readThrough(file, change.start, length), expected));
                    continue;
                }
                ASSERT_FALSE(apply(file, change));
                applyPlainly(model, change);
                EXPECT_EQ(file.length(), model.size());
                if (!readsItself(row)) { // a whole read would hold all old bytes
                    EXPECT_TRUE(sameBytes(readThrough(file, 0, model.size() + 100), model));
                }
            }
        }
        ASSERT_TRUE(sameBytes(scene.content(), model));

        std::string expected = old;
        const auto [roomStart, roomEnd] = unkeptRoom(row);
        std::string changed = model;
        changed.resize(old.size(), '\0');
        expected.replace(roomStart, roomEnd - roomStart, changed, roomStart, roomEnd - roomStart);
        if (row.zeroed)
            expected.replace(row.zeroed->first, row.zeroed->second, row.zeroed->second, '\0');
        bool laidBack = false;
        ASSERT_FALSE(layBack(scene.journal.get(), scene.file.get(), laidBack));
        EXPECT_TRUE(laidBack);
        EXPECT_TRUE(sameBytes(scene.content(), expected));
    }
}

// Without a journal, each change reaches the file at once.
TEST(JournaledFile, WithoutAJournalChangesTheFileAtOnce) {
    for (const ChangeCase& row : changeCases()) {
        SCOPED_TRACE(row.what);
        std::string model = bytesOf(row.oldLength, 'o');
        JournaledScene scene(model);
        JournaledFile file(scene.file.get(), -1);
        EXPECT_FALSE(file.journaled());
        for (const Change& change : row.changes) {
            ASSERT_FALSE(apply(file, change));
            applyPlainly(model, change);
            EXPECT_EQ(file.length(), model.size());
            EXPECT_TRUE(sameBytes(scene.content(), model));
        }
        EXPECT_EQ(scene.journalContent(), "");
    }
}

// Ranges no file offset reaches (an offset past the largest, or one whose end wraps) are
// refused with EINVAL, journaled or not, before anything is read, held or written.
TEST(JournaledFile, RefusesRangesNoFileOffsetReaches) {
    constexpr std::uint64_t kLast = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::uint64_t, std::size_t> ranges[] = {
        {kLast + 1, 1}, {~std::uint64_t{0} - 39, 140}, {kLast - 10, 20}};
    for (const int journaled : {0, 1}) {
        JournaledScene scene(bytesOf(L, 'o'));
        JournaledFile file(scene.file.get(), journaled ? scene.journal.get() : -1);
        unsigned char bytes[140] = {};
        std::size_t done = 1;
        ASSERT_FALSE(file.read(0, bytes, 10, done)); // a window kept, which a wrapped range must not reach
        for (const auto& [offset, length] : ranges) {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
            EXPECT_EQ(file.read(offset, bytes, length, done), std::errc::invalid_argument);
            EXPECT_EQ(done, 0u);
            EXPECT_EQ(file.write(offset, bytes, length), std::errc::invalid_argument);
        }
        EXPECT_EQ(file.truncate(kLast + 1), std::errc::invalid_argument);
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.length(), L);
        EXPECT_TRUE(sameBytes(scene.content(), bytesOf(L, 'o')));
    }
}

// Each case's journal cut at every length (where the files are large, about its header and
// in and at the end of each record), laid back over the changed file: a cut in the header
// changes nothing; otherwise the records before the cut, and those alone, are laid back,
// and the file has its old length.
TEST(JournaledFile, AJournalCutShortLaysBackTheRecordsBeforeTheCut) {
    for (const ChangeCase& row : changeCases()) {
        SCOPED_TRACE(row.what);
        const std::string old = bytesOf(row.oldLength, 'o');
        JournaledScene scene(old, JournaledScene::InMemory);
        ASSERT_FALSE(applyAll(scene, row.changes));
        const std::string changed = scene.content(), journal = scene.journalContent();

        std::set<std::size_t> cuts;
        const auto cutEach = [&cuts](std::size_t from, std::size_t to) {
            for (std::size_t n = from; n <= to; ++n)
                cuts.insert(n);
        };
        const bool small = changed.size() + journal.size() <= 65536;
        cutEach(0, small ? journal.size() : journal::kHeaderLength + 1);
        std::size_t start = journal::kHeaderLength;
        for (const JournalRecord& record : recordsOf(journal)) {
            cuts.insert({start + journal::kRecordHeadLength, record.end - 1, record.end});
            start = record.end;
        }

        const FileDescriptor cut(::memfd_create("cut", MFD_CLOEXEC));
        holdContent(cut.get(), journal);
        for (auto at = cuts.rbegin(); at != cuts.rend(); ++at) { // each cut a shorter one
            const std::size_t n = *at;
            if (n > journal.size())
                continue;
            ASSERT_EQ(::ftruncate(cut.get(), static_cast<off_t>(n)), 0);
            holdContent(scene.file.get(), changed);
            bool laidBack = true;
            ASSERT_FALSE(layBack(cut.get(), scene.file.get(), laidBack));
            ASSERT_EQ(laidBack, n >= journal::kHeaderLength) << "cut at " << n;
            ASSERT_TRUE(sameBytes(scene.content(), laidBackOver(changed, old, journal, n))) << "cut at " << n;
        }
    }
}

// Each case made in a process killed before its n-th write to the file or the journal, for
// every n: laying back what the journal holds gives the old file (but for a room left
// unkept), and nothing in the file changed before the journal's header was written.
TEST(JournaledFile, AChangeKilledBeforeAnyWriteIsLaidBack) {
    for (const ChangeCase& row : changeCases()) {
        SCOPED_TRACE(row.what);
        const std::string old = bytesOf(row.oldLength, 'o');
        JournaledScene scene(old);
        const auto [roomStart, roomEnd] = unkeptRoom(row);
        for (int n = 1;; ++n) {
            SCOPED_TRACE("killed before write " + std::to_string(n));
            scene.reset(old);
            const ChildEnd end = runKilledBeforeWrite(n, {scene.file.get(), scene.journal.get()},
                                                      [&] { return !applyAll(scene, row.changes); });
            if (end == ChildEnd::Untraceable)
                GTEST_SKIP() << "no process may be traced here";
            ASSERT_NE(end, ChildEnd::Failed);
            bool laidBack = false;
            ASSERT_FALSE(layBack(scene.journal.get(), scene.file.get(), laidBack));
            std::string content = scene.content();
            if (content.size() == old.size())
                content.replace(roomStart, roomEnd - roomStart, old, roomStart, roomEnd - roomStart);
            ASSERT_TRUE(sameBytes(content, old));
            if (end == ChildEnd::Finished) {
                EXPECT_GT(n, 2);
                break;
            }
        }
    }
}

// A journal write that fails (here, past the file-size limit) leaves a record cut short,
// past which nothing is laid back: no change may reach the file after it, however many later
// commits, writes and cuts are asked.
TEST(JournaledFile, NoChangeReachesTheFileAfterAJournalWriteFailed) {
    const std::string old = bytesOf(4096, 'o');
    JournaledScene scene(old);
    {
        JournaledFile file(scene.file.get(), scene.journal.get());
        ASSERT_FALSE(apply(file, written(0, 100, 'a')));
        ASSERT_FALSE(file.commit());
        ASSERT_FALSE(apply(file, written(200, 2000, 'b')));
        {
            const ScopedFileSizeLimit limit(1000); // within the file, but not the journal's record
            EXPECT_TRUE(file.commit());
        }
        (void)file.commit();
        (void)apply(file, written(3000, 10, 'c'));
        (void)apply(file, written(300, kLarge, 'd'));
        (void)file.commit();
        (void)file.truncate(10);
    }
    bool laidBack = false;
    ASSERT_FALSE(layBack(scene.journal.get(), scene.file.get(), laidBack));
    EXPECT_TRUE(laidBack);
    EXPECT_TRUE(sameBytes(scene.content(), old));
}
