#include "crypto/Sha256.h"

#include <openssl/evp.h>

#include "base/HierarchicalException.h"
#include "crypto/OpenSSLSupport.h"

namespace {

[[noreturn]] void ThrowDigestFailure(const char* doing) {
  constexpr int32_t kWhenDigest = 3;
  int32_t code = 0;
  const std::string reason = ks_openssl::TakeErrorText(&code);
  throw HierarchicalException(KsClassCode("cryp"), 4, kWhenDigest, code,
                              doing + (reason.empty() ? std::string() : ": " + reason));
}

}  // namespace

struct Sha256::Context {
  Context() : md(EVP_MD_CTX_new()) {}
  ~Context() { EVP_MD_CTX_free(md); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  EVP_MD_CTX* md;
};

Sha256::Sha256() : mContext(std::make_unique<Context>()) {
  if (mContext->md == nullptr || EVP_DigestInit_ex(mContext->md, EVP_sha256(), nullptr) != 1) {
    ThrowDigestFailure("the SHA-256 digest cannot be set up");
  }
}

Sha256::~Sha256() = default;

void Sha256::Add(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(mContext->md, bytes.data(), bytes.size()) != 1) {
    ThrowDigestFailure("the SHA-256 digest failed");
  }
}

std::string Sha256::Finish() {
  std::string out(kDigestBytes, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(mContext->md, reinterpret_cast<unsigned char*>(out.data()), &length) !=
          1 ||
      length != kDigestBytes) {
    ThrowDigestFailure("the SHA-256 digest failed");
  }
  return out;
}
