// Puts a test CA into the local machine's ROOT certificate store, or takes it out again, so that
// an https test under Wine sees a server certificate the system trusts.
// Usage: root_store.exe add|remove CERTIFICATE.der
#include <windows.h>

// wincrypt.h needs the types of windows.h, so it comes after it.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int fail(const char* what) {
    std::printf("failed %s (%lu)\n", what, static_cast<unsigned long>(GetLastError()));
    return 1;
}

// Closes the store on every way out.
struct StoreOwner {
    HCERTSTORE store;
    ~StoreOwner() {
        if (store != nullptr) {
            CertCloseStore(store, 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0)) {
        std::printf("usage: root_store.exe add|remove CERTIFICATE.der\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<BYTE> der((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::printf("failed to read %s\n", argv[2]);
        return 1;
    }
    StoreOwner root{
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT")};
    if (root.store == nullptr) {
        return fail("CertOpenStore");
    }
    if (std::strcmp(argv[1], "add") == 0) {
        if (!CertAddEncodedCertificateToStore(root.store, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            return fail("CertAddEncodedCertificateToStore");
        }
        std::printf("added\n");
        return 0;
    }
    PCCERT_CONTEXT wanted =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (wanted == nullptr) {
        return fail("CertCreateCertificateContext");
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(root.store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, wanted, nullptr);
    CertFreeCertificateContext(wanted);
    if (found == nullptr) {
        std::printf("not there\n");
        return 0;
    }
    if (!CertDeleteCertificateFromStore(found)) {  // frees found, also on failure
        return fail("CertDeleteCertificateFromStore");
    }
    std::printf("removed\n");
    return 0;
}
