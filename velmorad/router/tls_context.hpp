#pragma once
// The service's TLS context, every setting of it in one place: TLS 1.2 or newer, forward-secret AEAD
// suites, no renegotiation or compression, no pass-phrase prompt, and the PEM certificate chain and key.
// What each connection sets for itself (its write and buffer modes) is the stream's (tls_stream.hpp).

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"

namespace velmorad::router {

// Applies the settings to `ctx`, then loads the certificate chain and the key from their files and checks
// that they belong together. The error names the file and what failed.
Status ConfigureTls(boost::asio::ssl::context& ctx, const std::string& cert_file, const std::string& key_file);

}  // namespace velmorad::router
