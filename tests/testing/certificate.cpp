/*
 * Makes a throwaway certificate by running openssl through run, and turns a nonzero status into an
 * exception carrying openssl's standard error.
 */
#include "certificate.hpp"

#include <stdexcept>

#include "child_process.hpp"

namespace testing_support {

void makeCertificate(const std::filesystem::path& dir) {
    // -nodes leaves the key unencrypted.
    RunResult r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-subj", "/CN=localhost", "-days", "2", "-keyout", (dir / "key.pem").string(), "-out",
                       (dir / "cert.pem").string()});
    if (r.status != 0) throw std::runtime_error("openssl could not make a test certificate: " + r.err);
}

}  // namespace testing_support
