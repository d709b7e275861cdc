#pragma once
// OpenSSL's own decoders, encoders and big-number arithmetic as the independent judge of the keys
// and signatures the client makes, plus a minimal DER writer for hand-made key texts.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/common/crypto.h"

namespace oracle {

using eco_furnace::EvpPkeyPtr;

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL in test: ") + what);
}

inline BN_CTX* bn_ctx() {
  thread_local std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  return ctx.get();
}

inline Bn bn() { return Bn(BN_new()); }

inline Bn bn(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                      nullptr));
}

inline Bn bn_word(unsigned long w) {
  Bn r = bn();
  BN_set_word(r.get(), w);
  return r;
}

// Unsigned big-endian bytes without leading zeros ("" for zero), as the parser returns them.
inline std::string bytes_of(const BIGNUM* x) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(x)), '\0');
  BN_bn2bin(x, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// `x` as exactly `size` big-endian bytes.
inline std::string bytes_of(const BIGNUM* x, int size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  check(BN_bn2binpad(x, reinterpret_cast<unsigned char*>(out.data()), size) == size, "BN_bn2binpad");
  return out;
}

inline Bn param(EVP_PKEY* key, const char* name) {
  BIGNUM* out = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &out) == 1, name);
  return Bn(out);
}

inline std::string unbase64(std::string_view text) {
  std::string out;
  check(common::base64_decode(text, out), "base64 decode");
  return out;
}

inline EvpPkeyPtr decode(std::string_view der, const char* structure, int selection) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, "RSA", selection, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  check(ctx != nullptr, "OSSL_DECODER_CTX_new_for_pkey");
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || len != 0) return nullptr;
  return EvpPkeyPtr(key);
}

// A PKCS#8 PrivateKeyInfo (base64) as OpenSSL reads it; null when OpenSSL refuses it.
inline EvpPkeyPtr private_key_info(std::string_view base64) {
  return decode(unbase64(base64), "PrivateKeyInfo", EVP_PKEY_KEYPAIR);
}

// A SubjectPublicKeyInfo (base64) as OpenSSL reads it; null when OpenSSL refuses it.
inline EvpPkeyPtr subject_public_key_info(std::string_view base64) {
  return decode(unbase64(base64), "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
}

// `key` written by OpenSSL: format "DER" or "PEM", structure "PrivateKeyInfo" (PKCS#8),
// "type-specific" (PKCS#1), "SubjectPublicKeyInfo" or, with the public selection, PKCS#1's
// RSAPublicKey.
inline std::string encode(EVP_PKEY* key, const char* format, const char* structure,
                          int selection = EVP_PKEY_KEYPAIR) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structure, nullptr), OSSL_ENCODER_CTX_free);
  check(ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0, "encoder");
  unsigned char* data = nullptr;
  std::size_t len = 0;
  check(OSSL_ENCODER_to_data(ctx.get(), &data, &len) == 1, "OSSL_ENCODER_to_data");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// An RSA key from its numbers, without any consistency check.
inline EvpPkeyPtr key_from(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                           const BIGNUM* dp, const BIGNUM* dq, const BIGNUM* qinv) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv) == 1,
        "OSSL_PARAM_BLD_push_BN");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1,
        "EVP_PKEY_fromdata");
  return EvpPkeyPtr(key);
}

// A two-prime key whose primes have `p_bits` and `q_bits` bits (OpenSSL's prime search sets the
// two top bits), e = 65537, d from Euler's totient. `dp_delta` is added to dp to make a key whose
// CRT values do not fit.
inline EvpPkeyPtr make_key(int p_bits, int q_bits, unsigned long dp_delta = 0) {
  BN_CTX* ctx = bn_ctx();
  Bn e = bn_word(65537), p = bn(), q = bn(), n = bn(), p1 = bn(), q1 = bn(), phi = bn(), d = bn(), dp = bn(),
     dq = bn(), qinv = bn();
  do {
    check(BN_generate_prime_ex2(p.get(), p_bits, 0, nullptr, nullptr, nullptr, ctx) == 1 &&
              BN_generate_prime_ex2(q.get(), q_bits, 0, nullptr, nullptr, nullptr, ctx) == 1,
          "prime");
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx);
  } while (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx) == nullptr);
  BN_mul(n.get(), p.get(), q.get(), ctx);
  BN_mod(dp.get(), d.get(), p1.get(), ctx);
  BN_add_word(dp.get(), dp_delta);
  BN_mod(dq.get(), d.get(), q1.get(), ctx);
  check(BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx) != nullptr, "qinv");
  return key_from(n.get(), e.get(), d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get());
}

inline std::string base64_of(std::string_view der) { return common::base64_encode(der); }

// ---- a minimal DER writer for hand-made structures --------------------------------------------

inline std::string der(unsigned char tag, std::string_view body) {
  std::string out(1, static_cast<char>(tag));
  std::size_t len = body.size();
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else {
    std::string bytes;
    for (; len > 0; len >>= 8) bytes.insert(bytes.begin(), static_cast<char>(len & 0xFF));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  out.append(body);
  return out;
}

inline std::string der_seq(std::initializer_list<std::string> parts) {
  std::string body;
  for (const auto& part : parts) body += part;
  return der(0x30, body);
}

// An INTEGER from unsigned big-endian bytes (a 0x00 put in front when the high bit is set).
inline std::string der_uint(std::string_view magnitude) {
  std::string body(magnitude);
  if (body.empty() || (static_cast<unsigned char>(body[0]) & 0x80)) body.insert(body.begin(), '\0');
  return der(0x02, body);
}

}  // namespace oracle
