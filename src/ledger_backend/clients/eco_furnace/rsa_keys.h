#pragma once
// The user's own RSA key pair for the ECO open platform: generation in the platform's one-line
// base64 forms, and the reader of the private-key texts users paste back (PKCS#8 or PKCS#1, bare
// base64 or PEM).
//
// Nothing here keeps state, touches a file or logs; every function may run on any thread.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace eco_furnace {

// The one message every unreadable private-key text fails with. It never quotes the key.
inline constexpr std::string_view RSA_KEY_FORMAT_MESSAGE =
    "RSA 私钥格式无效，请粘贴完整的 PKCS#8/PKCS#1 私钥或重新生成密钥对";

// A generated pair, both halves standard base64 of DER on one line, without PEM marker lines.
struct EcoKeyPair {
  std::string public_key;   // X.509 SubjectPublicKeyInfo
  std::string private_key;  // PKCS#8 PrivateKeyInfo wrapping the PKCS#1 RSAPrivateKey
};

// Modulus, public exponent and private exponent as unsigned big-endian bytes without leading
// zero bytes (none of them is ever zero).
struct RsaKeyTriple {
  std::string n;
  std::string e;
  std::string d;

  bool operator==(const RsaKeyTriple&) const = default;
};

// Makes a fresh key pair of `bits` bits with public exponent 65537. The two primes each have
// bits / 2 bits with their two top bits set, so the modulus has exactly `bits` bits; the private
// exponent is the inverse of e modulo (p - 1)(q - 1), and the PKCS#1 structure holds p (the prime
// drawn first), q, the two CRT exponents and q^-1 mod p. Throws std::invalid_argument for an odd
// `bits` or one below 512; errors of the random source or of OpenSSL reach the caller unchanged.
EcoKeyPair generate_rsa_keypair(int bits = 2048);

// Reads (n, e, d) from a private-key text: PKCS#8 or PKCS#1 DER as base64, with or without PEM
// marker lines, line breaks and any Unicode white space. Only the first three numbers of the
// PKCS#1 structure are read; bytes after the outer SEQUENCE are ignored. Every failure is an
// EcoFurnaceError with RSA_KEY_FORMAT_MESSAGE and no status, the cause nested in it
// (std::rethrow_if_nested gives a common::ValueError naming the fault, e.g. "empty key").
RsaKeyTriple parse_rsa_private_key(std::string_view key_str);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The numbers of a private-key text as the signer needs them: the triple of
// parse_rsa_private_key, plus p, q, dp, dq and qinv when the PKCS#1 structure holds all five
// (each non-zero), so that OpenSSL can sign in the faster CRT form.
struct RsaPrivateNumbers {
  RsaKeyTriple key;
  std::optional<std::array<std::string, 5>> crt;
};

// Reads a private-key text like parse_rsa_private_key, failing the same way.
RsaPrivateNumbers _read_rsa_private_numbers(std::string_view key_str);

// An OpenSSL private key over the given numbers. OpenSSL checks a CRT result against e and falls
// back to the plain exponentiation with d when the factors do not fit, so for any key whose e and
// d belong together a signature is m^d mod n whatever the factors hold. Throws EcoFurnaceError
// with RSA_KEY_FORMAT_MESSAGE when OpenSSL refuses the numbers.
EvpPkeyPtr _rsa_private_pkey(const RsaPrivateNumbers& numbers);

}  // namespace eco_furnace
