/*
 * Turns the toolkit's status codes and out parameters into owned objects and plain values. The
 * creators hand the handle to its owner before returning the status, while the readers fold a
 * failed call into an empty range, 0 or null.
 */
#include "pki/toolkit.h"

#include <ctime>

namespace guard::pki {

int NewCertObject(CERTC_CTX ctx, CertObject& object) {
  CERT_OBJ made = nullptr;
  const int rc = C_CreateCertObject(&made, ctx);
  object.reset(made);
  return rc;
}

int NewList(ListObject& list) {
  LIST_OBJ made = nullptr;
  const int rc = C_CreateListObject(&made);
  list.reset(made);
  return rc;
}

int LoadCertificate(CERTC_CTX ctx, Bytes der, CertObject& object) {
  if (int rc = NewCertObject(ctx, object); rc != 0) return rc;
  return C_SetCertBER(object.get(), der.data(), static_cast<unsigned int>(der.size()));
}

Bytes DerOf(CERT_OBJ cert) {
  unsigned char* der = nullptr;
  unsigned int len = 0;
  return C_GetCertDER(cert, &der, &len) == 0 ? Bytes(der, len) : Bytes();
}

// A failed call counts as an empty list here; whoever must tell the two apart asks
// C_GetListObjectCount directly.
unsigned int CountOf(LIST_OBJ list) {
  unsigned int count = 0;
  return C_GetListObjectCount(list, &count) == 0 ? count : 0u;
}

CERT_OBJ EntryOf(LIST_OBJ list, unsigned int index) {
  CERT_OBJ entry = nullptr;
  return C_GetListObjectEntry(list, index, &entry) == 0 ? entry : nullptr;
}

long long Now() { return static_cast<long long>(time(nullptr)); }

}  // namespace guard::pki
