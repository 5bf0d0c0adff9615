/*
 * Fetches CA certificates and CRLs from the directory and hands them out only after the
 * administrator's signature on the entry has verified. ReadSignedEntry reports two results: its
 * return value for the reading, and signature for the verification, which may have failed although
 * the return value is 0. Both public functions test the two in that order and write their outputs
 * only when both are 0.
 */
#include "pki/directory_authority.h"

#include <string>

#include "core/log.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "pki/directory.h"
#include "pki/directory_entry.h"
#include "pki/directory_import.h"
#include "pki/directory_reader.h"

namespace guard::directory {
namespace {

constexpr char kCrlSuffix[] = "CRL";

// Reads the entry of `kind` under its raw key; `signature` receives the
// status of its administrator signature, logged when it fails. The
// administrator must be known here already: nothing read from the
// directory makes one.
int ReadSignedEntry(Bytes rawKey, uint32_t kind, DirectoryEntry& entry, int& signature, const char* who) {
  EntryContent key;
  key.name = rawKey;
  key.adminFlag = kind;
  EntryRoom needed;
  int rc = ReadDirectoryEntry(EntryNameOf(key), {kPublicKeySize, kCertificateRoom}, entry, needed);
  if (rc == kLdapNoSuchObject || rc == kOutputTooShort || rc == kLdapNotConfigured) return rc;
  // The kind must be the one asked for. Since 8 and 32 are not zero, CoversFlags then holds, and
  // the signature that applies covers all 152 bytes, trust flag included.
  if (rc == kOk && NumberOf(entry.attributes.AdminFlag) != kind) rc = kLdapEntryUnauthenticated;
  if (rc != kOk) {
    LogFormat("\n%s:ReadPublicKeyFromLDAP returns<%i>\n", who, rc);
    return rc;
  }
  DatabaseHandle handle;
  if (rc = handle.Open(); rc != kOk) {
    LogFormat("\n%s:OpenPLRSDB returns<%i>\n", who, rc);
    return rc;
  }
  signature = VerifyEntryIssuer(entry, handle.get());
  if (signature != kOk) LogFormat("\n%s:DoVerify returns<%i>\n", who, signature);
  return kOk;
}

}  // namespace

int GetVerifiedIssuerCertFromLDAP(Bytes subjectDigest, std::vector<uint8_t>& certificate, int& trustFlag) {
  DirectoryEntry entry;
  int signature = kOk;
  const int rc = ReadSignedEntry(subjectDigest, kCertificateAuthorityEntry, entry, signature,
                                 "GetVerifiedIssuerCertFromLDAP");
  if (rc != kOk) return rc;
  if (signature != kOk) return signature;
  certificate = std::move(entry.certificate);
  trustFlag = static_cast<int>(NumberOf(entry.attributes.TrustFlag));
  return kOk;
}

int GetVerifiedCRLFromLDAP(Bytes issuerDigest, std::vector<uint8_t>& crl) {
  std::vector<uint8_t> key(issuerDigest.begin(), issuerDigest.end());
  // The suffix goes in without its terminator: a 20-byte digest becomes a 23-byte key and a name
  // of 46 digits, apart from the 40-digit name of the same issuer's CA certificate.
  key.insert(key.end(), kCrlSuffix, kCrlSuffix + sizeof kCrlSuffix - 1);
  DirectoryEntry entry;
  int signature = kOk;
  const int rc = ReadSignedEntry(key, kCrlEntry, entry, signature, "GetVerifiedCRLFromLDAP");
  if (rc != kOk) return rc;
  if (signature != kOk) return signature;
  crl = std::move(entry.certificate);
  return kOk;
}

}  // namespace guard::directory
