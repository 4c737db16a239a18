#include "quon/src/key_getter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/log/log_capture_for_test.h"
#include "quon/src/memory.h"

namespace {

quonKeyringEntry Entry(uint8_t id, uint8_t fill) {
    quonKeyringEntry entry;
    memset(entry.keyId, 0, sizeof(entry.keyId));
    entry.keyId[0] = id;
    memset(entry.key, fill, sizeof(entry.key));
    return entry;
}

void Load(quonKeyGetter* getter, std::initializer_list<quonKeyringEntry> list) {
    zcArray<quonKeyringEntry> entries(quonGetPersistentAllocator());
    for (const quonKeyringEntry& e : list) entries.PushBack(e);
    quonKeyGetter::Load(getter, &entries);
    EXPECT_EQ(entries.Data(), nullptr) << "the copy is freed";
}

TEST(QuonKeyGetterTest, DuplicatesKeepTheFirstKey) {
    tarn::log::LogCapture log;
    quonKeyGetter getter;
    Load(&getter, {Entry(1, 0xAA), Entry(1, 0xAA)});
    EXPECT_TRUE(log.Lines().empty()) << "a duplicate with the same key is not a fault";
    Load(&getter, {Entry(2, 0xBB), Entry(2, 0xCC)});
    EXPECT_EQ(getter.keys.Count(), 2u);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 3u);
    EXPECT_EQ(lines[0].text,
              "Invalid keyring. Found duplicate encryption key id with different encryption key. "
              "Ignoring the duplicate.");

    uint8_t id[8] = {2};
    uint8_t key[16] = {};
    ASSERT_TRUE(quonKeyGetter::GetKey(&getter, id, key));
    EXPECT_EQ(key[15], 0xBB);

    // A later load only adds.
    Load(&getter, {Entry(3, 0x33), Entry(1, 0x11)});
    EXPECT_EQ(getter.keys.Count(), 3u);
    EXPECT_EQ(log.Lines().size(), 2u) << "a different key for a loaded id is one";
    id[0] = 1;
    ASSERT_TRUE(quonKeyGetter::GetKey(&getter, id, key));
    EXPECT_EQ(key[0], 0xAA);
}

TEST(QuonKeyGetterTest, FallbackAnswersUnknownIds) {
    quonKeyGetter getter;
    Load(&getter, {Entry(1, 0x01)});
    uint8_t id[8] = {9};
    uint8_t key[16] = {};
    EXPECT_FALSE(quonKeyGetter::GetKey(&getter, id, key)) << "no fallback: a missing key";

    struct Calls {
        int count = 0;
    } calls;
    getter.fallbackUserData = &calls;
    getter.fallback = [](void* user, const uint8_t* keyId, uint8_t* out) {
        ++static_cast<Calls*>(user)->count;
        if (keyId[0] != 9) return false;
        memset(out, 0x99, 16);
        return true;
    };
    ASSERT_TRUE(quonKeyGetter::GetKey(&getter, id, key));
    EXPECT_EQ(key[3], 0x99);
    id[0] = 8;
    EXPECT_FALSE(quonKeyGetter::GetKey(&getter, id, key));
    id[0] = 1;
    ASSERT_TRUE(quonKeyGetter::GetKey(&getter, id, key));
    EXPECT_EQ(key[0], 0x01) << "the keyring is asked first";
    EXPECT_EQ(calls.count, 2);
    EXPECT_EQ(getter.keys.Count(), 1u) << "fallback answers are not stored";
}

TEST(QuonKeyGetterTest, ReservesForTheLoad) {
    quonKeyGetter getter;
    zcArray<quonKeyringEntry> entries(quonGetPersistentAllocator());
    for (int i = 0; i < 20; ++i) entries.PushBack(Entry(static_cast<uint8_t>(i), 1));
    quonKeyGetter::Load(&getter, &entries);
    EXPECT_EQ(getter.keys.Count(), 20u);
    EXPECT_GE(getter.keys.BucketCount(), 32u);
    for (int i = 0; i < 20; ++i) {
        uint8_t id[8] = {static_cast<uint8_t>(i)};
        uint8_t key[16];
        EXPECT_TRUE(quonKeyGetter::GetKey(&getter, id, key)) << i;
    }
}

}  // namespace
