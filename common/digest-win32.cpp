// SHA-1 and MD5 through the system's cryptography API (CNG). The algorithm providers are opened
// once per process and shared; each hash object is private to its caller.
#include <windows.h>

#include <bcrypt.h>

#include "common/digest.h"

namespace wexa {
namespace {

BCRYPT_ALG_HANDLE provider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0) < 0) return nullptr;
  return h;
}

BCRYPT_ALG_HANDLE sha1_provider() {
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA1_ALGORITHM);
  return h;
}

BCRYPT_ALG_HANDLE md5_provider() {
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_MD5_ALGORITHM);
  return h;
}

// CNG takes lengths as ULONG: larger inputs go in slices.
void hash_data(BCRYPT_HASH_HANDLE h, const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    const ULONG part = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    BCryptHashData(h, p, part, 0);
    p += part;
    n -= part;
  }
}

template <typename Digest>
Digest one_shot(BCRYPT_ALG_HANDLE alg, const void* data, size_t n) {
  Digest d{};
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!alg || BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) < 0) return d;
  hash_data(h, data, n);
  BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(h);
  return d;
}

}  // namespace

struct Sha1::State {
  BCRYPT_HASH_HANDLE h = nullptr;
  void open() {
    if (sha1_provider()) BCryptCreateHash(sha1_provider(), &h, nullptr, 0, nullptr, 0, 0);
  }
  ~State() {
    if (h) BCryptDestroyHash(h);
  }
};

Sha1::Sha1() : s_(new State) { s_->open(); }
Sha1::~Sha1() = default;

void Sha1::update(const void* data, size_t n) {
  if (s_->h) hash_data(s_->h, data, n);
}

Sha1Digest Sha1::finish() {
  Sha1Digest d{};
  if (s_->h) {
    // A finished hash object cannot be used again: the next message gets a fresh one.
    BCryptFinishHash(s_->h, d.data(), static_cast<ULONG>(d.size()), 0);
    BCryptDestroyHash(s_->h);
    s_->h = nullptr;
  }
  s_->open();
  return d;
}

Sha1Digest sha1(const void* data, size_t n) { return one_shot<Sha1Digest>(sha1_provider(), data, n); }
Md5Digest md5(const void* data, size_t n) { return one_shot<Md5Digest>(md5_provider(), data, n); }

}  // namespace wexa
