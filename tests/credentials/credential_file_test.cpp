// The credential file: size limits, every result code of reading and deciphering, the length-field
// rules and the enciphering half.
#include <cstring>
#include <string>

#include "TestFiles.h"
#include "credentials/CredentialFile.h"
#include "nv_config.h"

namespace {

// A 16-byte length field holding `text`, padded with `pad`.
std::string Field(const std::string& text, char pad = '\0') {
    std::string f = text;
    f.resize(NV_CRED_LENGTH_FIELD, pad);
    return f;
}

// The credential file image of any plain text, enciphered as the tool enciphers.
std::string Encipher(const std::string& plain) {
    void* out = nullptr;
    int outLen = 0;
    EXPECT_EQ(BRIM_EncipherPlain(plain.data(), static_cast<int>(plain.size()), &out, &outLen), 0);
    std::string image(static_cast<const char*>(out), static_cast<size_t>(outLen));
    brim_decfree(out, outLen);
    return image;
}

std::string Plain(const std::string& certField, const std::string& keyField,
                  const std::string& body) {
    return certField + keyField + body;
}

// Result of brim_deccerts on an image, with the texts it returned.
struct Decoded {
    int rc = 0;
    std::string cert;
    std::string key;
    bool terminated = false;  // both buffers carry a NUL right after their lengths
};

Decoded Decode(const std::string& image) {
    Decoded d;
    char* cert = nullptr;
    char* key = nullptr;
    int certLen = 0;
    int keyLen = 0;
    d.rc =
        brim_deccerts(image.data(), static_cast<int>(image.size()), &cert, &certLen, &key, &keyLen);
    if (d.rc == 0) {
        d.cert.assign(cert, static_cast<size_t>(certLen));
        d.key.assign(key, static_cast<size_t>(keyLen));
        d.terminated = cert[certLen] == '\0' && key[keyLen] == '\0';
        brim_decfree(cert, certLen);
        brim_decfree(key, keyLen);
    }
    return d;
}

}  // namespace

TEST(ReadCertFile, SizeLimits_16384ReadAnd16385Refused) {
    TempDir dir;
    const std::string atLimit(NV_CREDENTIAL_FILE_MAX, 'a');
    ASSERT_TRUE(WriteWholeFile(dir.File("max"), atLimit));
    ASSERT_TRUE(WriteWholeFile(dir.File("over"), atLimit + "b"));
    ASSERT_TRUE(WriteWholeFile(dir.File("empty"), ""));

    void* data = nullptr;
    int len = 0;
    ASSERT_EQ(ReadCertFile(dir.File("max").c_str(), &data, &len), 0);
    EXPECT_EQ(len, NV_CREDENTIAL_FILE_MAX);
    EXPECT_EQ(std::memcmp(data, atLimit.data(), atLimit.size()), 0);
    brim_decfree(data, len);

    data = nullptr;
    EXPECT_EQ(ReadCertFile(dir.File("over").c_str(), &data, &len), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ReadCertFile(dir.File("empty").c_str(), &data, &len), -1);
    EXPECT_EQ(ReadCertFile(dir.File("missing").c_str(), &data, &len), -1);
    EXPECT_EQ(ReadCertFile(dir.Path().c_str(), &data, &len), -1);
    EXPECT_EQ(ReadCertFile(nullptr, &data, &len), -1);
    EXPECT_EQ(data, nullptr);
}

TEST(LoadEncryptedCert, ImageOfExactly16384Bytes_Loads) {
    // A plain text of 16368 bytes gains one whole block of padding: 16384 bytes of ciphertext.
    const int certLen = 10000;
    const int keyLen = 16368 - 32 - certLen;
    const std::string image =
        Encipher(Plain(Field(std::to_string(certLen)), Field(std::to_string(keyLen)),
                       std::string(certLen, 'C') + std::string(keyLen, 'K')));
    ASSERT_EQ(image.size(), static_cast<size_t>(NV_CREDENTIAL_FILE_MAX));
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.File("cred"), image));

    DEC_CERT cert;
    ASSERT_EQ(LoadEncryptedCert(dir.File("cred").c_str(), &cert), 0);
    EXPECT_EQ(cert.nCertLen, certLen);
    EXPECT_EQ(cert.nKeyLen, keyLen);
    EXPECT_EQ(std::string(cert.pCert), std::string(certLen, 'C'));
    EXPECT_EQ(std::string(cert.pKey), std::string(keyLen, 'K'));
}

TEST(LoadEncryptedCert, Failures_ReturnTheirCodes) {
    TempDir dir;
    DEC_CERT cert;
    EXPECT_EQ(LoadEncryptedCert(nullptr, &cert), -1);
    EXPECT_EQ(LoadEncryptedCert(dir.File("x").c_str(), nullptr), -1);
    EXPECT_EQ(LoadEncryptedCert(dir.File("missing").c_str(), &cert), -2);

    ASSERT_TRUE(WriteWholeFile(dir.File("over"), std::string(NV_CREDENTIAL_FILE_MAX + 1, 'x')));
    EXPECT_EQ(LoadEncryptedCert(dir.File("over").c_str(), &cert), -2);

    // Not a ciphertext at all: 17 bytes is no whole number of blocks.
    ASSERT_TRUE(WriteWholeFile(dir.File("junk"), std::string(17, 'x')));
    EXPECT_EQ(LoadEncryptedCert(dir.File("junk").c_str(), &cert), -3);

    // A bad length field passes through brim_deccerts' code.
    ASSERT_TRUE(
        WriteWholeFile(dir.File("badlen"), Encipher(Plain(Field("0"), Field("4"), "certkey!"))));
    EXPECT_EQ(LoadEncryptedCert(dir.File("badlen").c_str(), &cert), -4);
    EXPECT_EQ(cert.pCert, nullptr);
    EXPECT_EQ(cert.pKey, nullptr);
}

TEST(BrimDeccerts, BadArguments_MinusOne) {
    const std::string image = Encipher(Plain(Field("4"), Field("3"), "certkey"));
    char* cert = nullptr;
    char* key = nullptr;
    int certLen = 0;
    int keyLen = 0;
    EXPECT_EQ(brim_deccerts(nullptr, 16, &cert, &certLen, &key, &keyLen), -1);
    EXPECT_EQ(brim_deccerts(image.data(), 0, &cert, &certLen, &key, &keyLen), -1);
    EXPECT_EQ(brim_deccerts(image.data(), -16, &cert, &certLen, &key, &keyLen), -1);
    EXPECT_EQ(brim_deccerts(image.data(), 32, nullptr, &certLen, &key, &keyLen), -1);
    EXPECT_EQ(brim_deccerts(image.data(), 32, &cert, nullptr, &key, &keyLen), -1);
    EXPECT_EQ(brim_deccerts(image.data(), 32, &cert, &certLen, nullptr, &keyLen), -1);
    EXPECT_EQ(brim_deccerts(image.data(), 32, &cert, &certLen, &key, nullptr), -1);
}

TEST(BrimDeccerts, WrongKeyOrDamagedCiphertext_MinusThree) {
    const std::string plain = Plain(Field("4"), Field("3"), "certkey");
    unsigned char key[NV_SEED_KEY_LEN];
    unsigned char iv[NV_SEED_IV_LEN];
    ASSERT_EQ(BRIM_GenerateEncKeyAndIV(key, iv), 1);
    key[7] ^= 0x01;
    void* out = nullptr;
    int outLen = 0;
    ASSERT_EQ(EncryptSeedCBC(plain.data(), static_cast<int>(plain.size()), iv, sizeof(iv), key,
                             sizeof(key), &out, &outLen),
              1);
    const std::string wrongKey(static_cast<const char*>(out), static_cast<size_t>(outLen));
    brim_decfree(out, outLen);
    EXPECT_EQ(Decode(wrongKey).rc, -3);

    const std::string good = Encipher(plain);
    EXPECT_EQ(Decode(good.substr(0, good.size() - 1)).rc, -3);   // not a whole block
    EXPECT_EQ(Decode(good.substr(0, good.size() - 16)).rc, -3);  // last block (padding) gone
}

TEST(BrimDeccerts, CertificateLengthLimits_MinusFour) {
    const std::string body = "0123456789";  // plain-text length minus 32
    EXPECT_EQ(Decode(Encipher(Plain(Field("0"), Field("1"), body))).rc, -4);
    EXPECT_EQ(Decode(Encipher(Plain(Field("-3"), Field("1"), body))).rc, -4);
    EXPECT_EQ(Decode(Encipher(Plain(Field("10"), Field("1"), body))).rc, -4);  // equals the rest
    EXPECT_EQ(Decode(Encipher(Plain(Field("11"), Field("1"), body))).rc, -4);
    EXPECT_EQ(Decode(Encipher(Plain(Field("9"), Field("1"), body))).rc, 0);  // largest that fits
    // No digits at all, digits that run through the whole field, or a value beyond int.
    EXPECT_EQ(Decode(Encipher(Plain(Field("", ' '), Field("1"), body))).rc, -4);
    EXPECT_EQ(Decode(Encipher(Plain(std::string(16, '1'), Field("1"), body))).rc, -4);
    EXPECT_EQ(Decode(Encipher(Plain(Field("99999999999"), Field("1"), body))).rc, -4);
    // A plain text too short to hold both fields is refused before they are read.
    EXPECT_EQ(Decode(Encipher(std::string("5\0\0\0", 4))).rc, -4);
    EXPECT_EQ(Decode(Encipher(Field("1") + "7")).rc, -4);
}

TEST(BrimDeccerts, KeyLengthLimits_MinusFiveUnlessItFits) {
    const std::string body = "CCCCKKKKKK";  // certificate 4, then 6 bytes
    EXPECT_EQ(Decode(Encipher(Plain(Field("4"), Field("0"), body))).rc, -5);
    EXPECT_EQ(Decode(Encipher(Plain(Field("4"), Field("7"), body))).rc, -5);  // one too many
    EXPECT_EQ(Decode(Encipher(Plain(Field("4"), Field(""), body))).rc, -5);
    EXPECT_EQ(Decode(Encipher(Plain(Field("4"), std::string(16, '6'), body))).rc, -5);

    const Decoded exact = Decode(Encipher(Plain(Field("4"), Field("6"), body)));
    ASSERT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.cert, "CCCC");
    EXPECT_EQ(exact.key, "KKKKKK");

    // Bytes after the key are ignored.
    const Decoded shorter = Decode(Encipher(Plain(Field("4"), Field("2"), body)));
    ASSERT_EQ(shorter.rc, 0);
    EXPECT_EQ(shorter.key, "KK");
}

TEST(BrimDeccerts, NulAndBlankPadding_ReadAsAtoiWould) {
    const std::string body = "certificate-textkey-text-tail";
    for (const auto& [certField, keyField] :
         {std::pair<std::string, std::string>{Field("16"), Field("8")},
          {Field("16", ' '), Field("8", ' ')},
          {Field("   16", ' '), Field("\t8")},
          {Field("+16x"), Field(" 0008", ' ')}}) {
        const Decoded d = Decode(Encipher(Plain(certField, keyField, body)));
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.cert, "certificate-text");
        EXPECT_EQ(d.key, "key-text");
        EXPECT_TRUE(d.terminated);
    }
}

TEST(DecryptSeedCBC, Codes_AndRoundTrip) {
    unsigned char key[NV_SEED_KEY_LEN];
    unsigned char iv[NV_SEED_IV_LEN];
    ASSERT_EQ(BRIM_GenerateEncKeyAndIV(key, iv), 1);
    const std::string plain = "seventeen bytes!!";
    void* ct = nullptr;
    int ctLen = 0;
    ASSERT_EQ(EncryptSeedCBC(plain.data(), 17, iv, 16, key, 16, &ct, &ctLen), 1);
    EXPECT_EQ(ctLen, 32);

    void* pt = nullptr;
    int ptLen = 0;
    EXPECT_EQ(DecryptSeedCBC(nullptr, ctLen, iv, 16, key, 16, &pt, &ptLen), -1);
    EXPECT_EQ(DecryptSeedCBC(ct, 0, iv, 16, key, 16, &pt, &ptLen), -1);
    EXPECT_EQ(DecryptSeedCBC(ct, ctLen, iv, 0, key, 16, &pt, &ptLen), -1);
    EXPECT_EQ(DecryptSeedCBC(ct, ctLen, iv, 16, key, 0, &pt, &ptLen), -1);
    // Shorter than the cipher reads would mean reading past the caller's buffer.
    EXPECT_EQ(DecryptSeedCBC(ct, ctLen, iv, 16, key, 8, &pt, &ptLen), -1);
    EXPECT_EQ(DecryptSeedCBC(ct, ctLen, iv, 16, key, 16, nullptr, &ptLen), -1);
    EXPECT_EQ(pt, nullptr);

    unsigned char otherIv[NV_SEED_IV_LEN];
    std::memcpy(otherIv, iv, sizeof(otherIv));
    unsigned char otherKey[NV_SEED_KEY_LEN];
    std::memcpy(otherKey, key, sizeof(otherKey));
    otherKey[0] ^= 0x80;
    EXPECT_EQ(DecryptSeedCBC(ct, ctLen, otherIv, 16, otherKey, 16, &pt, &ptLen), -5);
    EXPECT_EQ(DecryptSeedCBC(ct, 16, iv, 16, key, 16, &pt, &ptLen), -5);

    ASSERT_EQ(DecryptSeedCBC(ct, ctLen, iv, 16, key, 16, &pt, &ptLen), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(pt), static_cast<size_t>(ptLen)), plain);
    brim_decfree(pt, ptLen);
    brim_decfree(ct, ctLen);
}

TEST(BRIM_GenerateEncKeyAndIV, SameKeyEveryCall_KeyDiffersFromVector) {
    unsigned char key1[16], iv1[16], key2[16], iv2[16];
    ASSERT_EQ(BRIM_GenerateEncKeyAndIV(key1, iv1), 1);
    ASSERT_EQ(BRIM_GenerateEncKeyAndIV(key2, iv2), 1);
    EXPECT_EQ(std::memcmp(key1, key2, 16), 0);
    EXPECT_EQ(std::memcmp(iv1, iv2, 16), 0);
    EXPECT_NE(std::memcmp(key1, iv1, 16), 0);
    EXPECT_EQ(BRIM_GenerateEncKeyAndIV(nullptr, iv1), 0);
}

TEST(BrimEnccerts, RoundTripAndLimits) {
    const std::string cert = "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN PRIVATE KEY-----\nxyz\n-----END PRIVATE KEY-----\n";
    void* out = nullptr;
    int outLen = 0;
    ASSERT_EQ(brim_enccerts(cert.data(), static_cast<int>(cert.size()), key.data(),
                            static_cast<int>(key.size()), &out, &outLen),
              0);
    const std::string image(static_cast<const char*>(out), static_cast<size_t>(outLen));
    brim_decfree(out, outLen);
    const Decoded d = Decode(image);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.cert, cert);
    EXPECT_EQ(d.key, key);

    EXPECT_EQ(brim_enccerts(nullptr, 5, key.data(), 5, &out, &outLen), -1);
    EXPECT_EQ(brim_enccerts(cert.data(), 0, key.data(), 5, &out, &outLen), -1);
    EXPECT_EQ(brim_enccerts(cert.data(), 5, key.data(), 0, &out, &outLen), -1);
    // The largest plain text whose padded image the daemon still reads, and one byte more.
    const std::string big(NV_CREDENTIAL_FILE_MAX - 1 - 32 - 100, 'c');
    ASSERT_EQ(
        brim_enccerts(big.data(), static_cast<int>(big.size()), big.data(), 100, &out, &outLen), 0);
    EXPECT_EQ(outLen, NV_CREDENTIAL_FILE_MAX);
    brim_decfree(out, outLen);
    EXPECT_EQ(
        brim_enccerts(big.data(), static_cast<int>(big.size()), big.data(), 101, &out, &outLen),
        -4);
}
