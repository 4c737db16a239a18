/*
 * Splits data where its content says so: a gear hash rolls over the bytes, and a cut falls where
 * certain high bits of the hash are all zero. quonChunkerCreate turns one average size into a
 * minimum, a maximum and four masks, and NextCut only reads them. The hash is local to NextCut, so
 * each call starts afresh at `data` and finds at most one cut. Masks are stricter before the
 * average size than after it, which draws chunk sizes towards the average. Tables, masks and
 * limits together decide the cuts, so changing one can move them for the same content.
 */
#include "quon/src/codec/chunker.h"

#include <array>

#include "quon/src/memory.h"

// One 64-bit value for each byte value. The hash doubles with each byte, so a byte's contribution
// has been shifted out after 64 further bytes and a cut depends on nearby content only.
const uint64_t quonGearTable[256] = {
    0xdc377e207d3c5d43ull, 0x626790b237a4ab52ull, 0xbdb24856829b63feull, 0xba067fab5f5e11c7ull,
    0x05704ed8de95318bull, 0x8ce90f95fb714f06ull, 0x6e86671113e375e8ull, 0xa541fdd9b68de9eaull,
    0x396494212be0f02aull, 0xaab190ea07a0e8bbull, 0x1d39b61ddb230c5eull, 0x4db6778beb0ff1c3ull,
    0xc96767049292745bull, 0xee4efd66cb7c822dull, 0x3aae3cbfa0d144e1ull, 0x648d15fc5eccae15ull,
    0x8abbe97d6eef98e2ull, 0xdbb8594777427337ull, 0xaefe7350894ac725ull, 0x5fb6f73d2acb1e0bull,
    0x653c3fc4cade47adull, 0x9e69d81f8466bf33ull, 0x060725ccb0b85233ull, 0x77d9325424570eefull,
    0xea44f96a4f935a27ull, 0xccc1bb1a2bea3de4ull, 0x1d77add19379e4d2ull, 0x5fbc938cea6a82b2ull,
    0x66b349b9a4949b05ull, 0x2077f373bbf42bf1ull, 0xb59556bcc3423d22ull, 0xf07dd5800fc20d0dull,
    0xf76c143bb1d09a8aull, 0xc7d4fd7848be9603ull, 0x9174aa124181c8d1ull, 0xe66ede4f8b7f8ac7ull,
    0x4746c259a40cabf8ull, 0xde2b52cfb8b8eb0bull, 0x7df89b057f377be7ull, 0xc600d8a8792aa0b2ull,
    0x9c9071467776f9c7ull, 0x3564df920592f93full, 0x17fab64d4ebc6962ull, 0xe52bab45006b8ff7ull,
    0x13c72766aa4827d8ull, 0x430a65712ce8e803ull, 0xe7ee40597ed5e743ull, 0xd8e143d1c787d67cull,
    0x2923b2a2e67b8464ull, 0x24a32f2feae34564ull, 0x1ca80708ed47d9c6ull, 0x483a1954f64af85dull,
    0x4983d1fcd4006985ull, 0x8a4e0f5c4bacb25dull, 0xa9c2cd7c2dc6c8c4ull, 0x8f968ddc742bac1dull,
    0xf025dc061915989cull, 0xc0b6366d2a5f5defull, 0x53d2580ca41b8e54ull, 0x222938fbdd1c6243ull,
    0xdebccde72a380d48ull, 0xdd9f2ed30632bccdull, 0x4428d38a453edc7aull, 0xc8aadf71b369cc81ull,
    0xf5f55f8c9d57705eull, 0x968c38d4bc1fdc7full, 0x743c4af31653552eull, 0x364fb6ec32b08b89ull,
    0x086efae358c8900full, 0x6597c6d19f6c7f9dull, 0x0e2de33f13c8c4d5ull, 0xdc447ddf36373bd0ull,
    0xe48016416d7280d9ull, 0xdca60f7e4f495f8cull, 0xe650ddf7e55c17f7ull, 0x0b70baaefcf26c82ull,
    0x1826ab040bce3578ull, 0xc4f57fd38f3009f6ull, 0x6ee1a7ec2e978628ull, 0x7840710d6947dfdbull,
    0x100e9e2cc1a80bdcull, 0x728cf4b09656bc7eull, 0xc19c7631b9801e0aull, 0xd7adc98f2b276f13ull,
    0xc4deffdb5389b3a3ull, 0x8a58bc727f123492ull, 0xfcf6c7293fcc8818ull, 0x86ad541297dc569dull,
    0x377cbf065433e39full, 0xb2d887bd39591750ull, 0x769e7fd4a83f9333ull, 0xfdadb6fa739c13f6ull,
    0xa77f24029d1879cfull, 0x392dd0fe34c08ab2ull, 0x1d526e9b0f3ac0cdull, 0x63761506bbb0d808ull,
    0xe1acbd74654bd586ull, 0xe9e87bb875293961ull, 0x31ed701c43fe6b4dull, 0x9e99af9964019cadull,
    0xc3010bdb4caec03full, 0xffbce702bdcf61a9ull, 0x318c34012706264cull, 0x8fd3eaca491c0883ull,
    0xc293a03a8d587087ull, 0xa26c8655010d7fdfull, 0xd83a12d3209f165cull, 0xc25b3cf1753aa5c3ull,
    0xa70e3469d7d39550ull, 0xe455ebf8937fb318ull, 0xf838728d202a19efull, 0x0a7a2ef06801a595ull,
    0x4ab9d1b964ea3618ull, 0x74b909ca4fd7a495ull, 0x9b1beb4cc7c36150ull, 0x6149485d55f9dbbdull,
    0xb9d9c39f590137deull, 0x23d0562fba00841cull, 0x1da2160e5f0c63a5ull, 0xa92e04927d54e503ull,
    0x8a93b306c2ad12b0ull, 0x28d39daf5db62503ull, 0x48c0bc31466d061cull, 0xd408cc284ca0fe2bull,
    0x4f9dbabb4575a95eull, 0x0c3698694ef416b9ull, 0x7e982df52e903e8full, 0x47b25e72b4e4f9fdull,
    0xadebbf265567016aull, 0x239c7894b9567cf8ull, 0x75926d2e8a8d6e84ull, 0xf0011221cac410c3ull,
    0x8c6dec92a45426a9ull, 0x12435a27151f7062ull, 0x69caa06434df6a33ull, 0x71f7a475532f68ddull,
    0x97770c81a75fd95aull, 0x6d11218cf59bbd98ull, 0x275c741f1dadfc32ull, 0xd4038fc95b93d2f6ull,
    0x4ac8c89d422789ddull, 0x61a775f144145b37ull, 0x52cf5b2bbbf25e4aull, 0x5fef46d6b4c39718ull,
    0xbab2ec6e2af0d361ull, 0x83fd11a38fb950a1ull, 0xd6f0e2e048f4f584ull, 0x5fa3b553458de814ull,
    0xa00444a4c1d14828ull, 0x89ec77c2339bc03full, 0xa695437ef6080da5ull, 0x8f6b57221ffa2c34ull,
    0x2267eb4db4718a9aull, 0x1d5874860046ed19ull, 0x88f5b08a2a8b2a15ull, 0x7959da17e4d405bfull,
    0x806e1e21c92ab482ull, 0xdfcbb95a6121652eull, 0xf781adb4ef74d31bull, 0x79f4f3a4132a864full,
    0x514f8cce1480cbe1ull, 0x046c1ce2081b6aa5ull, 0xa5a518068eb69cf0ull, 0x18b4eb8f46214a3full,
    0x437d3fb3818955b3ull, 0x7d6a078c9e7471e8ull, 0x78fbb17fa37d7077ull, 0xc2d0f17eaef902ffull,
    0x5a6d1ea597f2e127ull, 0x30f3f527adb51cf3ull, 0x57003124a26f6816ull, 0xf65f987543d25db5ull,
    0xb5d5b68ccbf352ceull, 0x7357e94e4678780full, 0xf71c76e9a865a83bull, 0x40f78c3be1b44a8full,
    0x2b9f9416e7438dd2ull, 0xc64063b6fca0244dull, 0x3aff6b61f04f6d03ull, 0x63ec196ce8506a4aull,
    0x3fb96f04dd451cf1ull, 0xd75b5e59fd0ee246ull, 0xb07848ec90f30707ull, 0x32d8efc82275cae0ull,
    0xa61380948f169298ull, 0x92aa74b4b68fcb48ull, 0x9cab915aea341119ull, 0x2f10f2ba4d751c8eull,
    0x5e870a59b76f8f9dull, 0x2b24c55a2db25ab6ull, 0x89f054d02c769d20ull, 0xe82f185165bd5025ull,
    0x17b7a97a6c83e260ull, 0x22e8a9057297b985ull, 0x7cfdc03899b19e96ull, 0x28af45942513355aull,
    0x07d054fb202974d6ull, 0x493bd0153fe4ab1full, 0xddc1ffe1a8add218ull, 0xe019e14d26308f71ull,
    0xdde6c3e148994637ull, 0xdd6b26f293db9803ull, 0x4fe9025b4c32345cull, 0xda0247997b5cb75cull,
    0x17728fd5ee6128d4ull, 0x2f0868ef9d421a16ull, 0x705d626df1065eb7ull, 0x8c920f35b21948b8ull,
    0x43cebcf3223f46d1ull, 0xa850ebd01cdcababull, 0xa341ea8d7854b240ull, 0xafabfd28a98132fbull,
    0x03d1420d5ab7db78ull, 0xdf6867a80f3a3bb8ull, 0x5fe26cd27d266752ull, 0xa14929574090ace3ull,
    0x9a37d96be57d3268ull, 0x3dcc377f5fc6e0feull, 0xd305909dedca48a9ull, 0x0f9580ded17209bcull,
    0x8a739fba3b5144d7ull, 0x43858e51f2768536ull, 0xd84627dec22d9179ull, 0x5c0976c6aed12fd1ull,
    0xf80cf9c8fb910b27ull, 0x7cc431ab0b57de7aull, 0x439728f9c3f78749ull, 0x919c30314c85f46bull,
    0x17878df5d6abee96ull, 0x9ab4bfda65fa5877ull, 0xf44feee8b33dc34eull, 0xabfaa953b05f3d90ull,
    0xee9aedd1ce2034dcull, 0x2f311cda2f521ec0ull, 0xf7ffdb2a0c568f27ull, 0x39d59e95381e362full,
    0x0707cfbbceba38f8ull, 0x917da0bba7e688d5ull, 0xfbb30a6935a6bddfull, 0x4432f5a8ebd7456bull,
    0xc396a721c72210cfull, 0xad00cd80f7ecd375ull, 0xbed148fb002b13ceull, 0x973808fe2e4be77dull,
    0xaf12dd022ef53c09ull, 0x73bc48a12ec9395dull, 0xf5cf26c93cc5efb2ull, 0x37e071dad7827e53ull,
    0xeda73863df98bd09ull, 0xa757fa32173f4a73ull, 0x331eb5f165848e6eull, 0x3f194dcbe4ac4ff9ull,
    0xf5e9271442050901ull, 0x185590a6c6d2e110ull, 0x7e965dbc7a540974ull, 0x2157d3eccd65f68dull,
};

namespace {

// Doubles each entry ahead of time, for the first byte of a pair in NextCut.
constexpr std::array<uint64_t, 256> BuildShifted(const uint64_t (&table)[256]) {
    std::array<uint64_t, 256> out{};
    for (int i = 0; i < 256; ++i) out[i] = table[i] << 1;
    // Entry 255 is a constant of its own, not twice the table value (which would be
    // 0x42afa7d99acbed1a). Cuts after a byte 0xFF at an even offset depend on it.
    out[255] = 0x5dce49e35b29ed1cull;
    return out;
}

// The n highest bits of a 64-bit value.
uint64_t HighBits(uint32_t n) {
    // Shifting a 64-bit value by 64 is undefined, so 0 needs its own answer. As an example of the
    // general case, HighBits(3) sets bits 63 to 61.
    if (n == 0) return 0;
    if (n >= 64) return ~uint64_t(0);
    return ~uint64_t(0) << (64 - n);
}

// Position of the highest set bit, counted from 1: 0 gives 0, 5 gives 3 and 32768 gives 16.
uint32_t SignificantBits(uint32_t v) {
    uint32_t bits = 0;
    for (; v; v >>= 1) ++bits;
    return bits;
}

}  // namespace

namespace {
const std::array<uint64_t, 256> kShifted = BuildShifted(quonGearTable);
}  // namespace

quonChunker* quonChunkerCreate(uint32_t averageSize) {
    // The memory comes raw from the allocator and no constructor runs, so the fields hold nothing
    // meaningful until they are assigned below.
    auto* chunker =
        static_cast<quonChunker*>(quonGetPersistentAllocator()->Allocate(sizeof(quonChunker), 8));
    if (!chunker) return nullptr;
    chunker->averageSize = averageSize;
    chunker->minimumSize = averageSize / 4;
    // Multiplied in 64 bits because averages from 1 << 30 up would overflow 32; those get
    // UINT32_MAX as their maximum.
    const uint64_t maximum = uint64_t(averageSize) * 4;
    chunker->maximumSize = maximum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(maximum);
    // For an average of 65536 the limits are 16384 and 262144, and k is 16. maskS then has the 18
    // highest bits and maskL, which loses two at the top, the 14 highest. Each bit less makes a
    // cut twice as likely, so cuts past the average are about 16 times as likely per position.
    const uint32_t k = SignificantBits(averageSize / 2);
    const uint64_t m = HighBits(k);
    chunker->maskS = HighBits(k + 2);
    chunker->maskL = m << 2;
    // The masks ending in 2 test a hash that is already doubled, so they move up one bit with it.
    // The top bit falls out, leaving 17 and 13 bits in the example above.
    chunker->maskS2 = chunker->maskS << 1;
    chunker->maskL2 = chunker->maskL << 1;
    return chunker;
}

// Accepts null. A chunker has to come back through here, because its memory belongs to the
// persistent allocator and not to `delete`.
void quonChunkerDestroy(quonChunker* chunker) {
    if (chunker) quonGetPersistentAllocator()->Free(chunker);
}

// Finds the length of the first chunk in `data`. Success writes `cut`; QUON_RESULT_TRUNCATED
// leaves it untouched and means that these bytes hold no cut and are fewer than the maximum.
quonResult quonChunker::NextCut(const uint8_t* data, uint32_t length, uint32_t* cut) const {
    if (length <= minimumSize) return QUON_RESULT_TRUNCATED;
    // End of the strict range: the average, or the end of the data when that comes first. In the
    // second case the looser loop has nothing left to scan.
    const uint32_t normal = length < averageSize && length <= maximumSize ? length : averageSize;
    const uint32_t limit = length < maximumSize ? length : maximumSize;
    uint64_t h = 0;
    // Bytes before the minimum are skipped without being hashed, so they have no influence on the
    // cut. Rounding down to even means that an odd minimum such as 5 starts at 4, and a cut can
    // then fall one byte below it.
    uint32_t p = minimumSize & ~1u;
    for (; p + 2 <= normal; p += 2) {
        // One byte's step is h * 2 + gear, so two steps make h * 4 + gear[a] * 2 + gear[b]. After
        // this line h is twice the hash that ends at byte p, which is why it is tested with the
        // shifted mask.
        h = (h << 2) + kShifted[data[p]];
        // A cut at 0 (averages below 4) would make an empty chunk.
        if (p > 0 && (h & maskS2) == 0) {
            *cut = p;
            return QUON_RESULT_SUCCESS;
        }
        // Completes the second step, so h is now the plain hash up to byte p + 1 and takes the
        // unshifted mask. The byte that triggers a cut begins the next chunk.
        h += quonGearTable[data[p + 1]];
        if ((h & maskS) == 0) {
            *cut = p + 1;
            return QUON_RESULT_SUCCESS;
        }
    }
    // Carries on with the same p and h, so the hash is not restarted at the average. If the
    // average is odd, the pair that straddles it is tested here with the looser masks.
    for (; p + 2 <= limit; p += 2) {
        h = (h << 2) + kShifted[data[p]];
        if (p > 0 && (h & maskL2) == 0) {
            *cut = p;
            return QUON_RESULT_SUCCESS;
        }
        // Same second half step as in the loop above; the two loops must keep the same arithmetic,
        // since h passes from one to the other.
        h += quonGearTable[data[p + 1]];
        if ((h & maskL) == 0) {
            *cut = p + 1;
            return QUON_RESULT_SUCCESS;
        }
    }
    // No content cut was found within the maximum, so the chunk is ended there by force. Data of
    // exactly the maximum length qualifies too.
    if (length >= maximumSize) {
        *cut = maximumSize;
        return QUON_RESULT_SUCCESS;
    }
    // The caller can try again from the same start with more bytes: positions already scanned give
    // the same hashes, so no earlier cut appears.
    return QUON_RESULT_TRUNCATED;
}
