/*
 * Tests AES encryption of strings and JSON values, key derivation and base64 coding. Strings are
 * padded, encrypted and written as base64, so the tests check lengths as well as round trips.
 * Failures surface in two ways: the string methods print a line to stderr and return an empty
 * string, while the raw helpers in SwCrypto throw. Stderr is captured around calls that may print,
 * so that the lines can be compared.
 */
#include <gtest/gtest.h>

#include "SwCrypto.h"
#include "SwJsonDocument.h"
#include "SwString.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
// Not a valid AES key length, so the tests that use it also run the derivation step.
const SwString kKey("field key");
}

TEST(SwAes, RoundTripAndCiphertextSizes) {
    struct Case {
        // May hold zero bytes, so a case with one gives its length explicitly; a plain literal
        // would end at the zero.
        std::string plain;
        std::size_t base64Length;
    };
    // Padding fills up to the next multiple of 16 and adds a whole block when the text already
    // fits. So 15 bytes become 16 and 24 base64 characters, 16 become 32 and 44 characters, and
    // 1000 become 1008 and 1344.
    const Case cases[] = {
        {"", 24},
        {std::string(15, 'a'), 24},
        {std::string(16, 'a'), 44},
        {std::string("nul\0byte\xFF\x80", 10), 24},
        {std::string(1000, 'z'), 1344},
    };
    for (const auto& c : cases) {
        const SwString cipher = SwString(c.plain).encryptAES(kKey);
        EXPECT_EQ(cipher.size(), c.base64Length);
        EXPECT_EQ(cipher.decryptAES(kKey), c.plain);
    }
    // One block of 16 bytes is five groups of three plus one byte, and that last byte takes two
    // characters and two padding signs.
    EXPECT_EQ(SwString("").encryptAES(kKey).substr(22), "==");
}

TEST(SwAes, KeyDerivation) {
    // A key of another length is replaced by its SHA-256 digest. The digest is 32 bytes long and
    // is used unchanged, so both keys must give the same ciphertext.
    const SwString digest =
        SwString(std::string(reinterpret_cast<const char*>(SwCrypto::sha256(kKey).data()), 32));
    EXPECT_EQ(SwString("payload").encryptAES(kKey), SwString("payload").encryptAES(digest));
    const SwString key32(std::string(32, 'k'));
    // One byte short of a full key, so this one is hashed while the 32-byte key is taken as it is.
    const SwString key31(std::string(31, 'k'));
    EXPECT_NE(SwString("payload").encryptAES(key32), SwString("payload").encryptAES(key31));
    EXPECT_EQ(SwCrypto::deriveKey(key32), std::vector<unsigned char>(32, 'k'));
    // FIPS-197 AES-128 test vector through the raw helper (no padding on decrypt).
    const std::vector<unsigned char> key = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                            0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const std::vector<unsigned char> block = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const auto cipher = SwCrypto::cryptAES_ECB(block, key, true);
    // The 16-byte block is already full, so encryption adds a second one of padding.
    ASSERT_EQ(cipher.size(), 32u);
    EXPECT_EQ(cipher[0], 0x69);
    EXPECT_EQ(cipher[15], 0x5a);
    const auto back = SwCrypto::cryptAES_ECB(cipher, key, false);
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 16), block);
    // The padding is still there after raw decryption, and each of its bytes holds the padding
    // length, 16.
    EXPECT_EQ(back[16], 16);
}

TEST(SwAes, FailuresAreReportedOnce) {
    struct Case {
        std::string text;
        std::string line;
    };
    // The word true is valid base64 for three bytes, so it passes decoding and fails on the block
    // size instead.
    const Case cases[] = {
        {"", "Decryption error: Invalid data: empty.\n"},
        {"true", "Decryption error: Invalid data size for AES-ECB (must be multiple of 16).\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(SwString(c.text).decryptAES(kKey), "");
        // Comparing the whole output also catches a failure reported twice.
        EXPECT_EQ(GetCapturedStderr(), c.line);
    }
    EXPECT_THROW(SwCrypto::cryptAES_ECB({1, 2}, {1, 2, 3}, true), std::invalid_argument);
    // EXPECT_THROW checks the type alone, so the call is repeated to compare the message.
    try {
        SwCrypto::cryptAES_ECB({1, 2}, {1, 2, 3}, true);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid AES key size. Key must be 16, 24, or 32 bytes.");
    }
    // Decoding stops at the first byte outside the alphabet.
    const SwString cipher = SwString("secret").encryptAES(kKey);
    EXPECT_EQ(SwString(cipher + " trailing").decryptAES(kKey), "secret");
    // A wrong key gives other bytes, not an error (the format carries no check).
    CaptureStderr();
    const SwString wrong = cipher.decryptAES(SwString("other key"));
    const std::string err = GetCapturedStderr();
    EXPECT_NE(wrong, "secret");
    // Either outcome is valid: the padding may happen to look right, or decryption may fail with
    // its usual line.
    EXPECT_TRUE(err.empty() || err.rfind("Decryption error", 0) == 0);
}

TEST(SwAes, EncryptedJsonValuesRoundTrip) {
    SwJsonObject obj;
    obj["flag"] = SwJsonValue(true);
    obj["count"] = SwJsonValue(42);
    obj["ratio"] = SwJsonValue(0.25);
    obj["name"] = SwJsonValue("turret");
    obj["nothing"] = SwJsonValue();
    obj["list"] = SwJsonValue(SwJsonArray{SwJsonValue(-3), SwJsonValue("x y")});
    const SwJsonDocument doc(obj);
    const SwString text = doc.toJson(true, kKey);
    EXPECT_NE(text.find("\"count\": "), std::string::npos);  // keys stay readable
    EXPECT_EQ(text.find("turret"), std::string::npos);
    EXPECT_NE(text.find("\"nothing\": null"), std::string::npos);

    SwJsonDocument back;
    SwString error;
    CaptureStderr();
    ASSERT_TRUE(back.loadFromJson(text, error, kKey)) << error;
    const std::string err = GetCapturedStderr();
    // One line for the whole document: it comes from the null, which is written in clear, while
    // the other values decrypt quietly.
    EXPECT_EQ(err, "Decryption error: Invalid data size for AES-ECB (must be multiple of 16).\n");
    const SwJsonObject o = back.object();
    // Types come back from the decrypted text, so true is a bool again and 42 an integer.
    EXPECT_EQ(o["flag"].boolValue(), true);
    EXPECT_EQ(o["count"].intValue(), 42);
    EXPECT_DOUBLE_EQ(o["ratio"].doubleValue(), 0.25);
    EXPECT_EQ(o["name"].stringValue(), "turret");
    EXPECT_EQ(o["nothing"].type(), SwJsonValue::String);  // a clear null cannot be decrypted
    EXPECT_EQ(o["list"].toArray()[1].stringValue(), "x y");

    CaptureStderr();
    // Clear scalars read with a key do not make loading fail; they become strings and leave lines
    // on stderr.
    ASSERT_TRUE(back.loadFromJson("[12, true]", error, kKey));
    EXPECT_EQ(back.root().toArray()[0].type(), SwJsonValue::String);
    EXPECT_FALSE(GetCapturedStderr().empty());
}

// The one base64 encoder of the code base (snapshots' KLV, stored plugin settings, detection
// masks): the RFC 4648 test vectors, through both entry points, and back.
TEST(SwBase64, EncodesTheStandardVectorsAndDecodesThemBack) {
    // The last case has 6-bit groups 0, 15, 63 and 62, so it covers both special characters of the
    // alphabet, and it starts with a zero byte.
    const struct {
        std::string plain, encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        // Adds the expected text to failure messages, which would otherwise not show which case
        // failed.
        SCOPED_TRACE(c.encoded);
        const std::vector<unsigned char> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(SwCrypto::base64Encode(bytes), c.encoded);
        EXPECT_EQ(SwCrypto::base64Encode(c.plain.data(), c.plain.size()), c.encoded);
        EXPECT_EQ(SwCrypto::base64Decode(c.encoded), bytes);
    }
}
