#include "ledger_backend/clients/eco_furnace/rsa_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

constexpr unsigned long PUBLIC_EXPONENT = 65537;

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
// Parameters built from secure big numbers live in a block that this free wipes.
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

Bn new_bn() {
  Bn bn(BN_new());
  if (!bn) openssl_failure("BN_new");
  return bn;
}

// For private values: wiped when freed, also inside the OSSL_PARAM blocks built from them, and
// computed in constant time.
Bn new_secret_bn() {
  Bn bn(BN_secure_new());
  if (!bn) openssl_failure("BN_secure_new");
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

Bn bn_from_bytes(std::string_view bytes, bool secret) {
  Bn bn = secret ? new_secret_bn() : new_bn();
  if (!BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                 bn.get())) {
    openssl_failure("BN_bin2bn");
  }
  return bn;
}

// The private-key numbers as OpenSSL parameters. The order of the CRT values is PKCS#1's.
EvpPkeyPtr pkey_from_numbers(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d,
                             const std::array<const BIGNUM*, 5>* crt) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) openssl_failure("OSSL_PARAM_BLD_new");
  bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) == 1;
  if (ok && crt != nullptr) {
    static const char* const names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (std::size_t i = 0; i < 5 && ok; ++i) {
      ok = OSSL_PARAM_BLD_push_BN(bld.get(), names[i], (*crt)[i]) == 1;
    }
  }
  if (!ok) openssl_failure("OSSL_PARAM_BLD_push_BN");
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) openssl_failure("OSSL_PARAM_BLD_to_param");

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) openssl_failure("EVP_PKEY_CTX_new_from_name");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return EvpPkeyPtr(raw);
}

// ---- key generation -----------------------------------------------------------------------

std::string private_key_info_der(EVP_PKEY* pkey) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) openssl_failure("PKCS#8 encoder");
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) openssl_failure("PKCS#8 encoding");
  std::string der(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return der;
}

std::string subject_public_key_info_der(EVP_PKEY* pkey) {
  unsigned char* data = nullptr;
  int len = i2d_PUBKEY(pkey, &data);
  if (len <= 0) openssl_failure("i2d_PUBKEY");
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(data);
  return der;
}

// ---- private-key text reading ---------------------------------------------------------------

[[noreturn]] void fail(const char* cause) { throw common::ValueError(cause); }

// Removes every "-----<one or more non-dash characters>-----" match, leftmost first and without
// overlap, as a regular-expression replace would. A dash is ASCII, so working on the UTF-8 bytes
// cannot split a character.
std::string remove_pem_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 5, "-----") == 0) {
      std::size_t k = i + 5;
      while (k < text.size() && text[k] != '-') ++k;
      if (k > i + 5 && text.compare(k, 5, "-----") == 0) {
        i = k + 5;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The DER bytes inside a key text.
std::string strip_pem(std::string_view key_str) {
  std::string text = remove_pem_markers(key_str);
  std::string compact;
  compact.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = common::next_code_point(text, pos);
    if (!common::is_space_code_point(cp)) compact.append(text, start, pos - start);
  }
  if (compact.empty()) fail("empty key");
  std::string der;
  if (!common::base64_decode(compact, der)) fail("invalid base64 text");
  return der;
}

struct Tlv {
  unsigned char tag;
  std::string_view body;
  std::size_t end;
};

Tlv read_tlv(std::string_view data, std::size_t offset) {
  if (offset >= data.size()) fail("unexpected end of DER");
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(data[at]); };
  unsigned char tag = byte(offset);
  if (offset + 1 >= data.size()) fail("unexpected end of DER");
  unsigned char first = byte(offset + 1);
  std::size_t pos = offset + 2;
  std::size_t length = first;
  if (first >= 0x80) {
    // Any number of length bytes; a length that cannot fit in what is left is truncated anyway,
    // so the running value never needs more than the remaining size.
    std::size_t count = first & 0x7F;
    if (count > data.size() - pos) fail("truncated DER body");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (length > (data.size() - pos) >> 8) fail("truncated DER body");
      length = (length << 8) | byte(pos + i);
    }
    pos += count;
  }
  if (length > data.size() - pos) fail("truncated DER body");
  return Tlv{tag, data.substr(pos, length), pos + length};
}

std::vector<std::pair<unsigned char, std::string_view>> read_seq_children(std::string_view seq_body) {
  std::vector<std::pair<unsigned char, std::string_view>> children;
  std::size_t offset = 0;
  while (offset < seq_body.size()) {
    Tlv tlv = read_tlv(seq_body, offset);
    children.emplace_back(tlv.tag, tlv.body);
    offset = tlv.end;
  }
  return children;
}

// An INTEGER body read as an unsigned number, leading zero bytes dropped ("" for zero).
std::string unsigned_magnitude(std::string_view body) {
  std::size_t first = body.find_first_not_of('\0');
  return first == std::string_view::npos ? std::string() : std::string(body.substr(first));
}

RsaPrivateNumbers read_numbers(std::string_view key_str) {
  std::string der = strip_pem(key_str);
  Tlv outer = read_tlv(der, 0);
  if (outer.tag != 0x30) fail("not an ASN.1 SEQUENCE");
  auto children = read_seq_children(outer.body);
  // PKCS#8 wraps the PKCS#1 structure in an OCTET STRING after the algorithm identifier; the
  // version and the algorithm are not examined.
  if (children.size() >= 3 && children[1].first == 0x30 && children[2].first == 0x04) {
    Tlv inner = read_tlv(children[2].second, 0);
    if (inner.tag != 0x30) fail("invalid inner PKCS#1 sequence");
    children = read_seq_children(inner.body);
  }
  if (children.size() < 4) fail("insufficient RSA integers");
  RsaPrivateNumbers numbers;
  numbers.key.n = unsigned_magnitude(children[1].second);
  numbers.key.e = unsigned_magnitude(children[2].second);
  numbers.key.d = unsigned_magnitude(children[3].second);
  if (numbers.key.n.empty() || numbers.key.e.empty() || numbers.key.d.empty()) fail("invalid RSA integers");
  // Exactly the two-prime layout: a multi-prime key's p and q do not multiply to n.
  if (children.size() == 9) {
    std::array<std::string, 5> crt;
    bool usable = true;
    for (std::size_t i = 0; i < 5; ++i) {
      crt[i] = unsigned_magnitude(children[4 + i].second);
      usable = usable && !crt[i].empty();
    }
    if (usable) numbers.crt = std::move(crt);
  }
  return numbers;
}

}  // namespace

EcoKeyPair generate_rsa_keypair(int bits) {
  if (bits < 512 || bits % 2 != 0) {
    throw std::invalid_argument("RSA key size must be even and at least 512 bits");
  }
  const int half = bits / 2;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  if (!ctx) openssl_failure("BN_CTX_secure_new");
  Bn e = new_bn();
  if (BN_set_word(e.get(), PUBLIC_EXPONENT) != 1) openssl_failure("BN_set_word");
  Bn p = new_secret_bn(), q = new_secret_bn(), p1 = new_secret_bn(), q1 = new_secret_bn(),
     phi = new_secret_bn(), n = new_bn(), gcd = new_bn();

  // OpenSSL's prime search sets the two top bits of every candidate, so the product of two of
  // them has exactly `bits` bits; the size test only guards against a change of that rule. A
  // pair is redrawn when e is not invertible modulo (p - 1)(q - 1).
  while (true) {
    if (BN_generate_prime_ex2(p.get(), half, 0, nullptr, nullptr, nullptr, ctx.get()) != 1 ||
        BN_generate_prime_ex2(q.get(), half, 0, nullptr, nullptr, nullptr, ctx.get()) != 1) {
      openssl_failure("BN_generate_prime_ex2");
    }
    if (BN_cmp(p.get(), q.get()) == 0) continue;
    if (BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1) openssl_failure("BN_mul");
    if (BN_num_bits(n.get()) != bits) continue;
    if (BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
        BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_gcd(gcd.get(), e.get(), phi.get(), ctx.get()) != 1) {
      openssl_failure("BN arithmetic");
    }
    if (BN_is_one(gcd.get())) break;
  }

  // d from Euler's totient, not from the Carmichael function OpenSSL's own generator uses.
  Bn d = new_secret_bn(), qinv = new_secret_bn(), dp = new_secret_bn(), dq = new_secret_bn();
  if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) ||
      !BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) ||
      BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 ||
      BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1) {
    openssl_failure("BN arithmetic");
  }

  std::array<const BIGNUM*, 5> crt = {p.get(), q.get(), dp.get(), dq.get(), qinv.get()};
  EvpPkeyPtr pkey = pkey_from_numbers(n.get(), e.get(), d.get(), &crt);
  if (!pkey) openssl_failure("EVP_PKEY_fromdata");

  EcoKeyPair pair;
  pair.public_key = common::base64_encode(subject_public_key_info_der(pkey.get()));
  std::string der = private_key_info_der(pkey.get());
  pair.private_key = common::base64_encode(der);
  OPENSSL_cleanse(der.data(), der.size());
  return pair;
}

RsaPrivateNumbers _read_rsa_private_numbers(std::string_view key_str) {
  try {
    return read_numbers(key_str);
  } catch (...) {
    std::throw_with_nested(EcoFurnaceError(std::string(RSA_KEY_FORMAT_MESSAGE)));
  }
}

RsaKeyTriple parse_rsa_private_key(std::string_view key_str) {
  return _read_rsa_private_numbers(key_str).key;
}

EvpPkeyPtr _rsa_private_pkey(const RsaPrivateNumbers& numbers) {
  Bn n = bn_from_bytes(numbers.key.n, false);
  Bn e = bn_from_bytes(numbers.key.e, false);
  Bn d = bn_from_bytes(numbers.key.d, true);
  EvpPkeyPtr pkey;
  if (numbers.crt) {
    std::array<Bn, 5> parts;
    std::array<const BIGNUM*, 5> crt{};
    for (std::size_t i = 0; i < 5; ++i) {
      parts[i] = bn_from_bytes((*numbers.crt)[i], true);
      crt[i] = parts[i].get();
    }
    pkey = pkey_from_numbers(n.get(), e.get(), d.get(), &crt);
  } else {
    pkey = pkey_from_numbers(n.get(), e.get(), d.get(), nullptr);
  }
  if (!pkey) {
    ERR_clear_error();
    throw EcoFurnaceError(std::string(RSA_KEY_FORMAT_MESSAGE));
  }
  return pkey;
}

}  // namespace eco_furnace
