#pragma once

#include <filesystem>

namespace testing_support {

// Writes cert.pem and key.pem into dir: a self-signed certificate for localhost with an unencrypted P-256
// key, made by the openssl program. Throws when openssl fails.
void makeCertificate(const std::filesystem::path& dir);

}  // namespace testing_support
