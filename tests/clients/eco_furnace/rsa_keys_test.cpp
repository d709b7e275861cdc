#include "ledger_backend/clients/eco_furnace/rsa_keys.h"

#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "clients/eco_furnace/openssl_oracle.h"
#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/common/errors.h"

using namespace std::string_literals;
using eco_furnace::RsaKeyTriple;

namespace {

// rsaEncryption with NULL parameters.
const std::string RSA_ALG_SEQ = "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00"s;

struct Generated {
  eco_furnace::EcoKeyPair pair;
  eco_furnace::EvpPkeyPtr openssl_view;  // the private key as OpenSSL's decoder reads it
};

// One 2048-bit pair for the whole program: generation is the slow part.
const Generated& generated() {
  static const Generated g = [] {
    Generated out;
    out.pair = eco_furnace::generate_rsa_keypair();
    out.openssl_view = oracle::private_key_info(out.pair.private_key);
    return out;
  }();
  return g;
}

RsaKeyTriple triple_of(EVP_PKEY* key) {
  return {oracle::bytes_of(oracle::param(key, OSSL_PKEY_PARAM_RSA_N).get()),
          oracle::bytes_of(oracle::param(key, OSSL_PKEY_PARAM_RSA_E).get()),
          oracle::bytes_of(oracle::param(key, OSSL_PKEY_PARAM_RSA_D).get())};
}

std::string cause_of(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "(no cause)";
}

std::string wrapped(const std::string& text, std::size_t width, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
  return out;
}

bool is_one_line_base64(const std::string& text) {
  return !text.empty() && text.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                              std::string::npos;
}

TEST(GenerateRsaKeypair, OpenSslReadsTheExactStructuresAndNumbers) {
  const Generated& g = generated();
  ASSERT_TRUE(is_one_line_base64(g.pair.public_key));
  ASSERT_TRUE(is_one_line_base64(g.pair.private_key));
  EXPECT_EQ(g.pair.public_key.size(), 392u);
  ASSERT_NE(g.openssl_view, nullptr) << "OpenSSL refuses the PKCS#8 key";
  auto public_key = oracle::subject_public_key_info(g.pair.public_key);
  ASSERT_NE(public_key, nullptr) << "OpenSSL refuses the SubjectPublicKeyInfo";

  EVP_PKEY* key = g.openssl_view.get();
  auto n = oracle::param(key, OSSL_PKEY_PARAM_RSA_N), e = oracle::param(key, OSSL_PKEY_PARAM_RSA_E),
       d = oracle::param(key, OSSL_PKEY_PARAM_RSA_D), p = oracle::param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
       q = oracle::param(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
       dp = oracle::param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
       dq = oracle::param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
       qinv = oracle::param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);

  // Byte for byte the structures asked for: no attributes, no optional fields, fields in order.
  auto integer = [](const BIGNUM* x) { return oracle::der_uint(oracle::bytes_of(x)); };
  const std::string rsa_pub = oracle::der_seq({integer(n.get()), integer(e.get())});
  const std::string rsa_priv = oracle::der_seq({oracle::der_uint(""), integer(n.get()), integer(e.get()),
                                                integer(d.get()), integer(p.get()), integer(q.get()),
                                                integer(dp.get()), integer(dq.get()), integer(qinv.get())});
  EXPECT_EQ(oracle::unbase64(g.pair.public_key), oracle::der_seq({RSA_ALG_SEQ, oracle::der(0x03, "\0"s + rsa_pub)}));
  EXPECT_EQ(oracle::unbase64(g.pair.private_key),
            oracle::der_seq({oracle::der_uint(""), RSA_ALG_SEQ, oracle::der(0x04, rsa_priv)}));
  EXPECT_EQ(oracle::bytes_of(oracle::param(public_key.get(), OSSL_PKEY_PARAM_RSA_N).get()),
            oracle::bytes_of(n.get()));

  // The numbers: two 1024-bit primes with their two top bits set, e = 65537, d the inverse of e
  // modulo Euler's totient (not the smaller Carmichael one), PKCS#1's CRT values.
  BN_CTX* ctx = oracle::bn_ctx();
  auto t = oracle::bn(), p1 = oracle::bn(), q1 = oracle::bn(), phi = oracle::bn();
  EXPECT_EQ(BN_num_bits(n.get()), 2048);
  EXPECT_TRUE(BN_is_word(e.get(), 65537));
  for (const BIGNUM* prime : {p.get(), q.get()}) {
    EXPECT_EQ(BN_num_bits(prime), 1024);
    EXPECT_TRUE(BN_is_bit_set(prime, 1022));
    EXPECT_EQ(BN_check_prime(prime, ctx, nullptr), 1);
  }
  EXPECT_NE(BN_cmp(p.get(), q.get()), 0);
  BN_mul(t.get(), p.get(), q.get(), ctx);
  EXPECT_EQ(BN_cmp(t.get(), n.get()), 0);
  BN_sub(p1.get(), p.get(), BN_value_one());
  BN_sub(q1.get(), q.get(), BN_value_one());
  BN_mul(phi.get(), p1.get(), q1.get(), ctx);
  BN_mod_inverse(t.get(), e.get(), phi.get(), ctx);
  EXPECT_EQ(BN_cmp(t.get(), d.get()), 0) << "d is not e^-1 mod (p-1)(q-1)";
  BN_mod(t.get(), d.get(), p1.get(), ctx);
  EXPECT_EQ(BN_cmp(t.get(), dp.get()), 0);
  BN_mod(t.get(), d.get(), q1.get(), ctx);
  EXPECT_EQ(BN_cmp(t.get(), dq.get()), 0);
  BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx);
  EXPECT_TRUE(BN_is_one(t.get())) << "qinv is not q^-1 mod p";

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                    EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_check(check.get()), 1) << "OpenSSL's key check fails";

  EXPECT_EQ(eco_furnace::parse_rsa_private_key(g.pair.private_key), triple_of(key));
}

TEST(GenerateRsaKeypair, DrawsAFreshPairEachTimeAndRefusesUnusableSizes) {
  auto a = eco_furnace::generate_rsa_keypair(512);
  auto b = eco_furnace::generate_rsa_keypair(512);
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_NE(a.public_key, b.public_key);
  auto key = oracle::private_key_info(a.private_key);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(BN_num_bits(oracle::param(key.get(), OSSL_PKEY_PARAM_RSA_N).get()), 512);

  // An odd size could never give a modulus of that size; tiny ones cannot sign.
  EXPECT_THROW(eco_furnace::generate_rsa_keypair(2047), std::invalid_argument);
  EXPECT_THROW(eco_furnace::generate_rsa_keypair(256), std::invalid_argument);
}

TEST(ParseRsaPrivateKey, ReadsEveryFormOfTheSameKey) {
  const Generated& g = generated();
  EVP_PKEY* key = g.openssl_view.get();
  const RsaKeyTriple expected = triple_of(key);
  const std::string b64 = g.pair.private_key;
  const std::string pkcs8_der = oracle::unbase64(b64);
  const std::string pkcs1_der = oracle::encode(key, "DER", "type-specific");

  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"bare one-line base64", b64},
      {"wrapped at 64", wrapped(b64, 64, "\n")},
      {"wrapped at 76", wrapped(b64, 76, "\n")},
      {"PEM", "-----BEGIN PRIVATE KEY-----\n" + wrapped(b64, 64, "\n") + "-----END PRIVATE KEY-----\n"},
      {"PEM with CRLF", "-----BEGIN PRIVATE KEY-----\r\n" + wrapped(b64, 64, "\r\n") + "-----END PRIVATE KEY-----\r\n"},
      {"blanks, tabs, no-break and ideographic spaces", " \t\u3000" + b64.substr(0, 100) + "\u00a0" +
                                                            b64.substr(100) + " \u3000\n"},
      {"markers of any label, no line breaks", "-----BEGIN WHATEVER-----" + b64 + "-----END OTHER-----"},
      {"PKCS#8 PEM written by OpenSSL", oracle::encode(key, "PEM", "PrivateKeyInfo")},
      {"PKCS#1 PEM written by OpenSSL", oracle::encode(key, "PEM", "type-specific")},
      {"PKCS#1 bare base64", oracle::base64_of(pkcs1_der)},
      {"bytes after the outer SEQUENCE", oracle::base64_of(pkcs8_der + "\x05\x00\x01\x02"s)},
  };
  ASSERT_NE(rows[8].text.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  for (const Row& row : rows) {
    try {
      EXPECT_EQ(eco_furnace::parse_rsa_private_key(row.text), expected) << row.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << ": " << e.what() << " / " << cause_of(e);
    }
  }
}

TEST(ParseRsaPrivateKey, RefusesUnreadableTextsWithOneMessage) {
  const Generated& g = generated();
  auto n = oracle::bytes_of(oracle::param(g.openssl_view.get(), OSSL_PKEY_PARAM_RSA_N).get());
  const std::string e = "\x01\x00\x01"s;
  auto b64 = [](const std::string& der) { return oracle::base64_of(der); };

  struct Row {
    const char* name;
    std::string text;
    const char* cause;
  } rows[] = {
      {"empty", "", "empty key"},
      {"white space only", " \r\n\t\u3000\u00a0", "empty key"},
      {"marker lines only", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", "empty key"},
      {"url-safe character", "MA_=", "invalid base64 text"},
      {"zero-width space (not white space)", "MA\u200bE=", "invalid base64 text"},
      {"missing padding", "MAE", "invalid base64 text"},
      {"data after the padding", "MAE=MAE=", "invalid base64 text"},
      {"a SubjectPublicKeyInfo", g.pair.public_key, "insufficient RSA integers"},
      {"an RSAPublicKey", b64(oracle::der_seq({oracle::der_uint(n), oracle::der_uint(e)})),
       "insufficient RSA integers"},
      {"indefinite length read as an empty body", b64("\x30\x80"s), "insufficient RSA integers"},
      {"a lone SEQUENCE tag", "MA==", "unexpected end of DER"},
      {"declared length beyond the data", b64("\x30\x05\x02\x01\x00"s), "truncated DER body"},
      {"length bytes beyond the data", b64("\x30\x84\x01"s), "truncated DER body"},
      {"nine length bytes", b64("\x30\x89\xff\xff\xff\xff\xff\xff\xff\xff\xff"s), "truncated DER body"},
      {"a child cut short", b64("\x30\x03\x02\x05\x00"s), "truncated DER body"},
      {"first element an INTEGER", b64(oracle::der_uint("\x01")), "not an ASN.1 SEQUENCE"},
      {"PKCS#8 without an inner SEQUENCE",
       b64(oracle::der_seq({oracle::der_uint(""), RSA_ALG_SEQ, oracle::der(0x04, oracle::der_uint(n))})),
       "invalid inner PKCS#1 sequence"},
      {"modulus of zero bytes only",
       b64(oracle::der_seq({oracle::der_uint(""), oracle::der(0x02, "\0\0\0\0"s), oracle::der_uint(e),
                            oracle::der_uint("\x05")})),
       "invalid RSA integers"},
      {"empty private exponent",
       b64(oracle::der_seq({oracle::der_uint(""), oracle::der_uint(n), oracle::der_uint(e), oracle::der(0x02, "")})),
       "invalid RSA integers"},
  };
  for (const Row& row : rows) {
    try {
      eco_furnace::parse_rsa_private_key(row.text);
      ADD_FAILURE() << row.name << ": accepted";
    } catch (const eco_furnace::EcoFurnaceError& err) {
      EXPECT_EQ(std::string(err.what()), eco_furnace::RSA_KEY_FORMAT_MESSAGE) << row.name;
      EXPECT_EQ(err.status(), std::nullopt) << row.name;
      EXPECT_EQ(err.request_url(), std::nullopt) << row.name;
      EXPECT_EQ(cause_of(err), row.cause) << row.name;
    }
  }
}

}  // namespace
