#pragma once
// The administrator's SM2 key pair and signature.
//
// The signed message is the BMC boot count in decimal immediately followed by the chip identifier
// bytes as typed ("69" + "ABC" -> "69ABC"); the signature is SM2 with SM3 and the distinguishing
// identifier "1234567812345678", DER-encoded, carried as one line of Base64. The chip checks it, so
// every byte of this format is fixed.
//
// The sm2_* routines keep a C contract (NUL-terminated texts, caller-owned results, 0 or a positive
// code telling the step that failed); the operations above them do the files, Base64 and printing.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include "common/error.hpp"

namespace keldrant {

// Distinguishing identifier of the signer (the default user identity of SM2).
inline constexpr char distinguishingId[] = "1234567812345678";

// Makes a new SM2 key pair. On 0, *priv_pem (unencrypted PKCS#8 PEM) and *pub_pem
// (SubjectPublicKeyInfo PEM) are NUL-terminated texts from malloc that the caller frees; on a code
// 1..12 nothing is handed out.
int sm2_gen_key(char** priv_pem, char** pub_pem);

// Signs the bytes of `data` before its NUL with the private key in `priv_pem`. On 0, *sig is a DER
// signature of *siglen bytes from OPENSSL_malloc that the caller releases with OPENSSL_free;
// codes 1..7 otherwise.
int sm2_sign(const char* priv_pem, const char* data, unsigned char** sig, std::size_t* siglen);

// 0 when `sig` is a valid signature of `data` under the public key in `pub_pem`; 1, 2, 5 or 7
// otherwise.
int sm2_verify(const char* pub_pem, const char* data, const unsigned char* sig, std::size_t siglen);

// The message of an operation's error is the text that follows the sub-command's failure prefix.
using velmorad::Status;

// A file error as the operations report it: "<op> <path>: <reason>", the system's reason in lower case.
std::string fileError(const char* op, const std::string& path, int err);

// The message that is signed: decimal boot count, then the identifier bytes.
std::string signedMessage(std::uint64_t boot, const std::string& id);

// Writes <out>_priv.pem (mode 0600) and <out>_pub.pem (mode 0644), each by renaming a new file over the
// name once both new files are on the disk, and prints the two names on `stdoutStream`; a file failure is
// printed there in detail before it is returned. A failure leaves both old files as they were; only when
// the old public key cannot be put back after a failed rename of the private key does the new public key
// stand next to the old private key, and the message says so. Once the new pair holds both names, the
// operation succeeds: a directory sync or a printout that fails after that is a line on `warnings` that
// says the pair is in place.
Status genKey(const std::string& out, std::ostream& stdoutStream, std::ostream& warnings = std::cerr);
// Flushes standard output; a failure is the file layer's error for writing /dev/stdout.
Status flushOutput(std::ostream& out);
// Prints the Base64 signature of signedMessage(boot, id) made with the key in privFile.
Status signID(const std::string& privFile, const std::string& id, std::uint64_t boot, std::ostream& stdoutStream);
// Prints "签名验证成功" when sigBase64 is a valid signature of signedMessage(boot, id).
Status verifyID(const std::string& pubFile, const std::string& id, const std::string& sigBase64, std::uint64_t boot,
                std::ostream& stdoutStream);

}  // namespace keldrant
