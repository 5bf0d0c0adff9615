#include "protect/keymaterial.h"

#include <algorithm>
#include <span>

#include "core/status.h"
#include "platform/crypto/random.h"

namespace {

constexpr int kStepPosition = 16;

}  // namespace

extern "C" {

int GenerateKeyIV(unsigned char* SBuf, int SLen) {
  if (SBuf == nullptr || SLen < 0) return guard::kInvalidParameters;
  return guard::crypto::OsRandom({SBuf, static_cast<size_t>(SLen)});
}

int GenerateDESKey(unsigned char* SBuf, int SLen) { return GenerateKeyIV(SBuf, SLen); }

int GenerateDESKeyWithRandom(unsigned char* SBuf, int SLen, unsigned char* Matrix, int MatrixSize) {
  if (Matrix == nullptr) return -1;
  if (SBuf == nullptr || MatrixSize <= kStepPosition || SLen < 3 || SLen < MatrixSize - 1) {
    return guard::kInvalidParameters;
  }
  // An odd step makes the scatter over 16 positions visit each one once.
  if (int rc = GenerateKeyIV(SBuf, SLen)) return rc;
  Matrix[kStepPosition] = SBuf[2] | 1;
  if (int rc = GenerateKeyIV(SBuf, SLen)) return rc;
  std::copy_n(SBuf, MatrixSize - 1, Matrix);
  return GenerateKeyIV(SBuf, SLen);
}
}
