// Owners of the certificate toolkit's handles for the certificate services:
// objects, lists, names and bindings released when they go out of scope.
#pragma once

#include <cstdlib>
#include <memory>

#include "core/bytes.h"
#include "platform/certs/cert_database.h"
#include "platform/certs/cert_list.h"
#include "platform/certs/cert_name.h"
#include "platform/certs/cert_object.h"
#include "platform/certs/certc.h"

namespace guard::pki {

template <typename Handle, void (*Release)(Handle*)>
struct ReleaseWith {
  void operator()(Handle handle) const { Release(&handle); }
};

using CertObject = std::unique_ptr<CertcCertObject, ReleaseWith<CERT_OBJ, C_DestroyCertObject>>;
using ListObject = std::unique_ptr<CertcListObject, ReleaseWith<LIST_OBJ, C_DestroyListObject>>;
using NameObject = std::unique_ptr<CertcNameObject, ReleaseWith<NAME_OBJ, C_DestroyNameObject>>;
using Binding = std::unique_ptr<CertcBinding, ReleaseWith<SERVICE, C_UnbindService>>;

// A buffer the toolkit hands out for its caller to release with free().
struct FreeBuffer {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};
using ToolkitBuffer = std::unique_ptr<unsigned char, FreeBuffer>;

// Each makes an empty object; a toolkit status.
int NewCertObject(CERTC_CTX ctx, CertObject& object);
int NewList(ListObject& list);

// A certificate object loaded from DER.
int LoadCertificate(CERTC_CTX ctx, Bytes der, CertObject& object);

// The DER and fields of a certificate object as byte ranges.
Bytes DerOf(CERT_OBJ cert);
inline Bytes BytesOf(const ITEM& item) { return {item.data, item.data != nullptr ? item.len : 0u}; }
inline ITEM ItemOf(Bytes bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// The entries of a list, for range-for.
unsigned int CountOf(LIST_OBJ list);
CERT_OBJ EntryOf(LIST_OBJ list, unsigned int index);

// The current time in seconds since 1970-01-01 UTC.
long long Now();

// Undoes an update of a database binding unless it is committed.
class Update {
 public:
  explicit Update(SERVICE db) : db_(db), status_(C_BeginUpdate(db)) {}
  ~Update() {
    if (status_ == 0 && !done_) C_EndUpdate(db_, 0);
  }
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  int status() const { return status_; }
  int Commit() {
    done_ = true;
    return C_EndUpdate(db_, 1);
  }

 private:
  SERVICE db_;
  int status_;
  bool done_ = false;
};

}  // namespace guard::pki
