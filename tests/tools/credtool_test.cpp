// The credentials tool: what it issues, how the files behave, and that the CA can vouch for the
// local endpoint only.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "TestFiles.h"
#include "credentials/CredentialFile.h"
#include "credentials/CredentialIssuer.h"
#include "nv_config.h"

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PKeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr ParseCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr ParseKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Whole days between the certificate's notBefore and notAfter.
int ValidityDays(X509* cert) {
    int days = 0;
    int secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    return days;
}

// Runs a shell command; returns its exit status and fills *output.
int Shell(const std::string& command, std::string* output) {
    ShellResult r = RunShell(command);
    *output = r.output;
    return r.status;
}

// The server certificate and key inside a credential file.
struct Deciphered {
    int rc = -99;
    std::string cert;
    std::string key;
};
Deciphered Decipher(const std::string& path) {
    Deciphered d;
    DEC_CERT cert;
    d.rc = LoadEncryptedCert(path.c_str(), &cert);
    if (d.rc == 0) {
        d.cert.assign(cert.pCert, static_cast<size_t>(cert.nCertLen));
        d.key.assign(cert.pKey, static_cast<size_t>(cert.nKeyLen));
    }
    return d;
}

}  // namespace

TEST(CredTool, NewDirectory_WritesRootAndCredentialFileOnly) {
    TempDir tmp;
    const std::string dir = tmp.File("out");  // created by the tool
    std::string error;
    ASSERT_EQ(NV_GenerateCredentials(dir, /*force=*/false, &error), NV_CREDTOOL_OK) << error;

    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++files;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == NV_ROOT_CERT_FILE_NAME || name == NV_CREDENTIAL_FILE_NAME) << name;
    }
    EXPECT_EQ(files, 2u);
    const std::string root = ReadWholeFile(dir + "/" NV_ROOT_CERT_FILE_NAME);
    EXPECT_EQ(root.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(dir + "/" NV_CREDENTIAL_FILE_NAME).permissions(),
              std::filesystem::perms(0644));
}

TEST(CredTool, IssuedCertificates_HaveTheLocalProfile) {
    TempDir tmp;
    std::string error;
    ASSERT_EQ(NV_GenerateCredentials(tmp.Path(), false, &error), NV_CREDTOOL_OK) << error;
    const Deciphered d = Decipher(tmp.File(NV_CREDENTIAL_FILE_NAME));
    ASSERT_EQ(d.rc, 0);
    EXPECT_NE(d.key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // unencrypted

    X509Ptr server = ParseCert(d.cert);
    PKeyPtr key = ParseKey(d.key);
    X509Ptr ca = ParseCert(ReadWholeFile(tmp.File(NV_ROOT_CERT_FILE_NAME)));
    ASSERT_TRUE(server && key && ca);

    EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);
    char group[64] = {0};
    size_t groupLen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof(group), &groupLen), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_purpose(server.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_ca(server.get()), 0);
    EXPECT_EQ(ValidityDays(server.get()), NV_SERVER_CERT_VALID_DAYS);

    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(ValidityDays(ca.get()), NV_ROOT_CA_VALID_DAYS);
    const int nc = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
    ASSERT_GE(nc, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), nc)), 1);
    EXPECT_EQ(X509_check_issued(ca.get(), server.get()), X509_V_OK);
}

TEST(CredTool, ExistingFiles_KeptUnlessForced_ThenFreshKeys) {
    TempDir tmp;
    std::string error;
    ASSERT_EQ(NV_GenerateCredentials(tmp.Path(), false, &error), NV_CREDTOOL_OK) << error;
    const std::string root1 = ReadWholeFile(tmp.File(NV_ROOT_CERT_FILE_NAME));
    const std::string cred1 = ReadWholeFile(tmp.File(NV_CREDENTIAL_FILE_NAME));

    EXPECT_EQ(NV_GenerateCredentials(tmp.Path(), false, &error), NV_CREDTOOL_EXISTS);
    EXPECT_EQ(ReadWholeFile(tmp.File(NV_ROOT_CERT_FILE_NAME)), root1);
    EXPECT_EQ(ReadWholeFile(tmp.File(NV_CREDENTIAL_FILE_NAME)), cred1);

    // Either file alone blocks the run as well.
    std::filesystem::remove(tmp.File(NV_ROOT_CERT_FILE_NAME));
    EXPECT_EQ(NV_GenerateCredentials(tmp.Path(), false, &error), NV_CREDTOOL_EXISTS);
    EXPECT_FALSE(std::filesystem::exists(tmp.File(NV_ROOT_CERT_FILE_NAME)));

    ASSERT_EQ(NV_GenerateCredentials(tmp.Path(), true, &error), NV_CREDTOOL_OK) << error;
    EXPECT_NE(ReadWholeFile(tmp.File(NV_ROOT_CERT_FILE_NAME)), root1);
    const Deciphered d1 = Decipher(tmp.File(NV_CREDENTIAL_FILE_NAME));
    ASSERT_TRUE(WriteWholeFile(tmp.File("old.dat"), cred1));
    const Deciphered d0 = Decipher(tmp.File("old.dat"));
    ASSERT_EQ(d0.rc, 0);
    ASSERT_EQ(d1.rc, 0);
    EXPECT_NE(d0.key, d1.key);
}

TEST(CredTool, ServerCertificate_VerifiesAgainstRootWithOpenssl) {
    TempDir tmp;
    std::string error;
    ASSERT_EQ(NV_GenerateCredentials(tmp.Path(), false, &error), NV_CREDTOOL_OK) << error;
    const Deciphered d = Decipher(tmp.File(NV_CREDENTIAL_FILE_NAME));
    ASSERT_EQ(d.rc, 0);
    ASSERT_TRUE(WriteWholeFile(tmp.File("server.pem"), d.cert));

    std::string out;
    const std::string base =
        "openssl verify -CAfile '" + tmp.File(NV_ROOT_CERT_FILE_NAME) + "' -purpose sslserver ";
    EXPECT_EQ(Shell(base + "-verify_ip 127.0.0.1 '" + tmp.File("server.pem") + "'", &out), 0)
        << out;
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;
    EXPECT_EQ(Shell(base + "-verify_hostname localhost '" + tmp.File("server.pem") + "'", &out), 0)
        << out;
}

TEST(CredTool, CertificateForAnotherName_FailsOnNameConstraints) {
    TempDir tmp;
    std::string error;
    CCredentialIssuer issuer;
    ASSERT_EQ(issuer.CreateRootCA(&error), 0) << error;
    ASSERT_EQ(issuer.IssueServerCert(&error), 0) << error;
    std::string otherCert;
    std::string otherKey;
    ASSERT_EQ(issuer.IssueLeafForName("example.test", &otherCert, &otherKey, &error), 0) << error;
    issuer.DropCAKey();
    EXPECT_FALSE(issuer.HasCAKey());
    EXPECT_NE(issuer.IssueLeafForName("localhost", &otherKey, &otherKey, &error), 0);
    ASSERT_EQ(issuer.WriteFiles(tmp.Path(), false, &error), NV_CREDTOOL_OK) << error;
    ASSERT_TRUE(WriteWholeFile(tmp.File("other.pem"), otherCert));

    std::string out;
    EXPECT_NE(Shell("openssl verify -CAfile '" + tmp.File(NV_ROOT_CERT_FILE_NAME) + "' '" +
                        tmp.File("other.pem") + "'",
                    &out),
              0)
        << out;
    EXPECT_NE(out.find("permitted subtree violation"), std::string::npos) << out;
}

TEST(CredTool, CommandLine_ExitCodes) {
    TempDir tmp;
    std::string out;
    const std::string tool = std::string("'") + NV_CREDTOOL_PATH + "'";
    EXPECT_EQ(Shell(tool, &out), NV_CREDTOOL_USAGE) << out;
    EXPECT_EQ(Shell(tool + " --bogus '" + tmp.Path() + "'", &out), NV_CREDTOOL_USAGE) << out;
    EXPECT_EQ(Shell(tool + " a b", &out), NV_CREDTOOL_USAGE) << out;
    EXPECT_EQ(Shell(tool + " --help", &out), NV_CREDTOOL_OK) << out;
    EXPECT_EQ(Shell(tool + " '" + tmp.Path() + "'", &out), NV_CREDTOOL_OK) << out;
    EXPECT_EQ(Decipher(tmp.File(NV_CREDENTIAL_FILE_NAME)).rc, 0);
    EXPECT_EQ(Shell(tool + " '" + tmp.Path() + "'", &out), NV_CREDTOOL_EXISTS) << out;
    EXPECT_EQ(Shell(tool + " --force '" + tmp.Path() + "'", &out), NV_CREDTOOL_OK) << out;
    EXPECT_EQ(Shell(tool + " '" + tmp.File("no/such/parent") + "'", &out), NV_CREDTOOL_FAILED)
        << out;
}

TEST(CredTool, BuildTestSet_LoadsAndIsStaged) {
    const std::string testcreds = NV_BINARY_DIR "/testcreds/";
    const Deciphered d = Decipher(testcreds + NV_CREDENTIAL_FILE_NAME);
    ASSERT_EQ(d.rc, 0);
    X509Ptr server = ParseCert(d.cert);
    X509Ptr ca = ParseCert(ReadWholeFile(testcreds + NV_ROOT_CERT_FILE_NAME));
    ASSERT_TRUE(server && ca);
    EXPECT_EQ(X509_check_issued(ca.get(), server.get()), X509_V_OK);

    const std::string staged = NV_INSTALL_DIR "/";
    if (std::filesystem::exists(staged + NV_CREDENTIAL_FILE_NAME) &&
        staged.rfind(NV_BINARY_DIR, 0) == 0) {
        EXPECT_EQ(ReadWholeFile(staged + NV_CREDENTIAL_FILE_NAME),
                  ReadWholeFile(testcreds + NV_CREDENTIAL_FILE_NAME));
        EXPECT_EQ(ReadWholeFile(staged + NV_ROOT_CERT_FILE_NAME),
                  ReadWholeFile(testcreds + NV_ROOT_CERT_FILE_NAME));
    }
}
