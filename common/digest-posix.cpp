/*
 * SHA-1 and MD5 through OpenSSL's EVP interface. The one-shot functions hash a whole buffer with
 * EVP_Digest, while Sha1 keeps a private EVP context per object that finish re-initialises.
 */
#include "common/digest.h"

#include <openssl/evp.h>

namespace wexa {

struct Sha1::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : s_(new State) { EVP_DigestInit_ex(s_->ctx, EVP_sha1(), nullptr); }
Sha1::~Sha1() = default;

void Sha1::update(const void* data, size_t n) { EVP_DigestUpdate(s_->ctx, data, n); }

Sha1Digest Sha1::finish() {
  Sha1Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(s_->ctx, d.data(), &len);
  // Re-initialising here lets update follow finish directly for a new message.
  EVP_DigestInit_ex(s_->ctx, EVP_sha1(), nullptr);
  return d;
}

Sha1Digest sha1(const void* data, size_t n) {
  Sha1Digest d{};
  unsigned len = 0;
  EVP_Digest(data, n, d.data(), &len, EVP_sha1(), nullptr);
  return d;
}

Md5Digest md5(const void* data, size_t n) {
  Md5Digest d{};
  unsigned len = 0;
  EVP_Digest(data, n, d.data(), &len, EVP_md5(), nullptr);
  return d;
}

}  // namespace wexa
