/*
 * Keeps an ordered, growing list of certificate objects behind a C interface. Both ways of adding
 * end in one helper that stores a copy, so the caller keeps ownership of the object passed in.
 * Readers take the count first and then ask by index.
 */
#include "platform/certs/cert_list.h"

#include <algorithm>
#include <new>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/handles.h"

using namespace guard::certs;

namespace {

// Memory failure becomes a status here, so that bad_alloc does not leave through the C functions
// that call this.
int Append(CertcListObject& list, const CertcCertObject& object) {
  try {
    list.entries.push_back(CopyObject(object));
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
  return 0;
}

}  // namespace

extern "C" int C_CreateListObject(LIST_OBJ* list) {
  if (list == nullptr) return guard::kInvalidParameters;
  *list = new (std::nothrow) CertcListObject{};
  return *list != nullptr ? 0 : StatusOf(Fault::kNoMemory);
}

extern "C" void C_DestroyListObject(LIST_OBJ* list) {
  if (list == nullptr) return;
  delete *list;
  *list = nullptr;
}

extern "C" int C_GetListObjectCount(LIST_OBJ list, unsigned int* count) {
  if (list == nullptr || count == nullptr) return guard::kInvalidParameters;
  *count = static_cast<unsigned int>(list->entries.size());
  return 0;
}

extern "C" int C_GetListObjectEntry(LIST_OBJ list, unsigned int index, CERT_OBJ* entry) {
  if (list == nullptr || entry == nullptr) return guard::kInvalidParameters;
  // Indexes start at 0: with two entries, index 2 is already not found. The pointer handed out is
  // borrowed, and the caller must not free it.
  if (index >= list->entries.size()) return StatusOf(Fault::kNotFound);
  *entry = list->entries[index].get();
  return 0;
}

extern "C" int C_AddCertToList(LIST_OBJ list, CERT_OBJ cert) {
  if (list == nullptr || cert == nullptr) return guard::kInvalidParameters;
  return Append(*list, *cert);
}

extern "C" int C_AddUniqueCertToList(LIST_OBJ list, CERT_OBJ cert) {
  if (list == nullptr || cert == nullptr) return guard::kInvalidParameters;
  // Sameness is equality of the whole DER encoding, found by a linear scan. A duplicate also
  // returns 0, so only the count shows whether something was added.
  const bool held = std::any_of(list->entries.begin(), list->entries.end(),
                                [cert](const auto& entry) { return entry->der == cert->der; });
  return held ? 0 : Append(*list, *cert);
}
