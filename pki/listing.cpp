/*
 * Lists the subject names of stored certificates in the log and turns name objects into text.
 * ShowCerts binds one of the databases and hands it to DumpDatabaseContents, which selects the
 * certificates and sends each subject through PrintNameDer, PrintDistinguishedName and
 * FormatDistinguishedName. Failures travel back up as status codes, and the entry points that may
 * allocate run inside WithoutExceptions, so that no C++ exception reaches a C caller.
 */
#include "pki/listing.h"

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/status.h"
#include "pki/databases.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "protect/c_boundary.h"

namespace guard {
namespace {

// FormatDistinguishedName is asked at most this often for a larger buffer.
constexpr int kFormatAttempts = 4;

const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);

int PrintSubject(CERT_OBJ cert) {
  CERT_FIELDS fields{};
  const int rc = C_GetCertFields(cert, &fields);
  return rc == kOk ? PrintNameDer("Subject Name:", fields.subjectName) : rc;
}

int ShowDatabase(CERTC_CTX* ctx, int showTrusted) {
  SERVICE bound = nullptr;
  int rc = showTrusted ? BindTrustedDatabase(ctx, &bound) : RegisterDefaultDBs(ctx, &bound, 0);
  // bound starts as null, so this object gets a defined value even if registration fails before
  // setting it; made ahead of the status test, it covers every return below.
  pki::Binding db(bound);
  if (rc != kOk) {
    LogFormat("\nShowCerts: C_BindService.  Error code = %ld\n", static_cast<long>(rc));
    return rc;
  }
  rc = DumpDatabaseContents(*ctx, db.get());
  if (rc == kNotFound) {
    LogMsg(showTrusted ? "\nTrusted certificates database is empty\n" : "\nCertificates database is empty\n");
    return kOk;
  }
  if (rc != kOk) LogFormat("\nDumpDatabase rc<%i>\n", rc);
  return rc;
}

int Dump(SERVICE db) {
  pki::ListObject list;
  int rc = pki::NewList(list);
  if (rc == kOk) rc = C_SelectAllCerts(db, list.get());
  if (rc != kOk) return rc;
  // Logged after the selection has succeeded, so an empty database gets ShowDatabase's message
  // without this heading above it.
  LogMsg("\nDatabase Contents:\n");
  for (unsigned int i = 0; i < pki::CountOf(list.get()); ++i) {
    // The first subject that fails ends the listing; those before it are already in the log.
    if (rc = PrintSubject(pki::EntryOf(list.get(), i)); rc != kOk) return rc;
  }
  return kOk;
}

int Print(const char* prompt, NAME_OBJ nameObject) {
  char* text = nullptr;
  if (int rc = C_GetNameString(nameObject, &text); rc != kOk) {
    LogFormat("\nPrintDistinguishedName: C_GetNameString.  Error code = %ld\n", static_cast<long>(rc));
    return rc;
  }
  unsigned int length = static_cast<unsigned int>(std::strlen(text));
  // This is the size FormatDistinguishedName demands, so the first pass is enough: a text of 20
  // characters gives 41. An empty text gives length 0, which is refused there with
  // kInvalidParameters.
  unsigned int size = 2 * length + 1;
  std::vector<char> formatted;
  int rc = kOutputTooShort;
  for (int attempt = 0; attempt < kFormatAttempts && rc == kOutputTooShort; ++attempt) {
    formatted.assign(size, '\0');
    rc = FormatDistinguishedName(text, &length, formatted.data(), &size);
  }
  if (rc != kOk) return rc;
  if (prompt != nullptr) LogFormat("\n\t%s\n", prompt);
  LogFormat("\t%s\n", formatted.data());
  return kOk;
}

}  // namespace

int PrintNameDer(const char* prompt, const ITEM& der) {
  pki::NameObject name;
  NAME_OBJ made = nullptr;
  int rc = C_CreateNameObject(&made);
  name.reset(made);
  if (rc == kOk) rc = C_SetNameBER(name.get(), der.data, der.len);
  return rc == kOk ? PrintDistinguishedName(prompt, name.get()) : rc;
}

}  // namespace guard

using namespace guard;

extern "C" int ShowCerts(CERTC_CTX* ctx, int showTrusted) {
  return protect::WithoutExceptions([&] { return ShowDatabase(ctx, showTrusted); });
}

extern "C" int DumpDatabaseContents(CERTC_CTX, SERVICE db) {
  return protect::WithoutExceptions([&] { return Dump(db); });
}

extern "C" int PrintDistinguishedName(const char* prompt, NAME_OBJ nameObject) {
  return protect::WithoutExceptions([&] { return Print(prompt, nameObject); });
}

extern "C" int FormatDistinguishedName(const char* nameString, unsigned int* iStringLen, char* pOutBuf,
                                       unsigned int* pBufSize) {
  if (nameString == nullptr || iStringLen == nullptr || pOutBuf == nullptr || pBufSize == nullptr ||
      *iStringLen < 1 || *pBufSize < 1)
    return kInvalidParameters;
  const unsigned long needed = 2ul * *iStringLen + 1;
  if (*pBufSize < needed) {
    *pBufSize = static_cast<unsigned int>(needed);
    return kOutputTooShort;
  }
  std::memset(pOutBuf, 0, *pBufSize);
  // The terminator comes from the memset: with 20 characters the buffer has at least 41 bytes, and
  // those after the 20th stay zero.
  std::memcpy(pOutBuf, nameString, *iStringLen);
  return kOk;
}
