/*
 * Fetches one user's key entry from the LDAP directory and checks signatures made over such
 * entries. A read opens a session of its own, binds anonymously, searches for exactly one name and
 * hands what was found to ReadEntry for decoding. Verification is a separate step that takes the
 * signer's key from the caller, so a successful read alone does not mean VerifyEntrySignature has
 * run. A connection check for the writer's bind and a C entry point that copies the entry into
 * caller-owned buffers complete it.
 */
#include "pki/directory_reader.h"

#include <cctype>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "pki/directory_session.h"
#include "pki/directory_text.h"
#include "protect/c_boundary.h"
#include "protect/verify.h"

namespace guard::directory {
namespace {

constexpr unsigned char kRsaMd5 = 1;
constexpr const char* kReader = "ReadPublicKeyFromLDAP";

// Settings, connection and anonymous bind, with the reader's log lines. A
// failed TLS is 1169 whatever the server said: nothing is read in the clear
// when the installation asks for TLS.
int OpenAsReader(Session& session) {
  const char* address = nullptr;
  int port = 0;
  int rc = ServerSettings(kReader, address, port);
  if (rc != kOk) return rc;
  // Selects the case of the switch below and counts only when rc is a failure; Connect receives it
  // by reference to name the step that failed.
  BindStep failed = BindStep::kConnect;
  rc = Connect(address, port, session, failed);
  if (rc == kOk) {
    rc = BindAnonymously(session.get());
    // A server lost during the bind is reported like one that never opened: the caller gets
    // kLdapOpenFailure, which ends a refresh and makes key look-ups leave the directory alone for
    // a while.
    failed = Unreachable(rc) ? BindStep::kConnect : BindStep::kBind;
  }
  if (rc == kOk) return kOk;
  session.reset();
  // Passed on before the switch, which would otherwise log a stop as a connection or bind error
  // and could replace its code.
  if (rc == kDirectoryStopped) return rc;
  switch (failed) {
    case BindStep::kConnect:
      LogMsg("\nReadPublicKeyFromLDAP:LDAP open error.\n");
      return kLdapOpenFailure;
    case BindStep::kStartTls:
    case BindStep::kTls:
      LogTlsFailure(kReader, failed, rc);
      return kLdapTlsFailed;
    default:
      LogFormat("\nReadPublicKeyFromLDAP:LDAP simple bind error. rc <%i>\n", rc);
      report_ldap_error("LDAP simple bind", rc);
      return rc;
  }
}

// A distinguished name as servers compare it for us here: without case and
// without blanks around the separators.
std::string Folded(std::string_view name) {
  std::string folded;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Blanks inside a value stay: "DC=PLRPublicKey, O=My Org" becomes "dc=plrpublickey,o=my org".
    const bool nextToSeparator = (i > 0 && (name[i - 1] == ',' || name[i - 1] == '=')) ||
                                 (i + 1 < name.size() && (name[i + 1] == ',' || name[i + 1] == '='));
    if (c == ' ' && nextToSeparator) continue;
    // The cast matters for bytes above 127: std::tolower is undefined for a negative char.
    folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

bool SameName(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

// After a search answered "no such object": 32 when the entry alone is
// missing, that is when the part of the name the server holds is the
// users' container; 1168 (logged) for a directory without that container
// (a mistyped suffix, a missing dc=PLRPublicKey), where no entry can be told
// gone.
int Missing(const std::string& matched) {
  std::string container;
  ContainerDN(container);
  // The two results must stay apart: RefreshUser revokes a user on kLdapNoSuchObject, while
  // kLdapContainerMissing ends the scan and leaves the users as they are.
  if (SameName(matched, container)) return kLdapNoSuchObject;
  LogFormat("\nReadPublicKeyFromLDAP:the directory has no <%s> (it holds <%s>): check PELORINE_LDAP_SUFFIX\n",
            container.c_str(), matched.c_str());
  return kLdapContainerMissing;
}

// Copies `value` into a caller's buffer of capacity *length.
bool CopyOut(Bytes value, unsigned char* out, int* length) {
  // *length must not be negative, or the cast would turn it into a huge capacity. On false,
  // neither the buffer nor the length has changed.
  if (value.size() > static_cast<size_t>(*length)) return false;
  // An empty value may come with a null `out`, as for a caller who wants no certificate, and
  // memcpy must not be given a null pointer even for zero bytes.
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  *length = static_cast<int>(value.size());
  return true;
}

void Clear(unsigned char* buffer, int* length) {
  if (*length > 0) std::memset(buffer, 0, static_cast<size_t>(*length));
}

}  // namespace

int ReadDirectoryEntry(std::string_view name, const EntryRoom& room, DirectoryEntry& entry, EntryRoom& needed) {
  // Emptied first, so that a failure on the way leaves nothing of an earlier read in a reused
  // entry. `needed` is touched only by ReadEntry.
  entry = DirectoryEntry{};
  Session session;
  int rc = OpenAsReader(session);
  if (rc != kOk) return rc;
  std::string dn;
  if (rc = FormatDN(name, dn); rc != kOk) return rc;
  // The name goes into the filter too, so that only the entry of exactly
  // that name can answer, whatever the directory makes of the entry name.
  const std::string filter = "(&(objectClass=PLRPublicKey)(cn=" + EscapeFilterValue(name) + "))";
  SearchAnswer answer;
  rc = SearchEntry(session.get(), dn, filter, kAttributeNames, answer);
  // A stop is no search error, so it leaves before the default case can log it as one.
  if (rc == kDirectoryStopped) return rc;
  switch (rc) {
    case kOk: return ReadEntry(name, answer.found, room, entry, needed);
    case kLdapNoSuchObject: return Missing(answer.matched);
    case LDAP_NO_RESULTS_RETURNED:
      // Something else stands at the name: there is no key entry of it.
      LogFormat("\nReadPublicKeyFromLDAP:the entry <%s> is no key entry of <%s>: taken as none\n", dn.c_str(),
                std::string(name).c_str());
      // The same code as for a missing entry, so a refresh treats this user as gone and revokes
      // her.
      return kLdapNoSuchObject;
    case kLdapAnswerRefused:
      LogFormat("\nReadPublicKeyFromLDAP:the answer for <%s> is refused: more than %d entry, or a message over %lu "
                "bytes, or the connection ended in it\n",
                dn.c_str(), kMaxEntriesPerSearch, static_cast<unsigned long>(kMaxMessageBytes));
      return rc;
    default:
      LogFormat("\nReadPublicKeyFromLDAP:ldap_search_st error. rc <%i>\n", rc);
      report_ldap_error("ReadPublicKeyFromLDAP:ldap search st", rc);
      return rc;
  }
}

// `publicKey` and `modulusBits` belong to the administrator who signed, not to the entry's user.
// Only the first SignedLength bytes of the record are verified, so a field beyond them is not
// vouched for; that is why RegisterEntryCertificate asks CoversFlags before it uses the trust
// flag.
int VerifyEntrySignature(const DirectoryEntry& entry, Bytes publicKey, int modulusBits) {
  const auto record = RecordBytes(entry.attributes);
  return DoVerify(record.data(), static_cast<long>(SignedLength(entry.attributes)), publicKey.data(),
                  static_cast<long>(publicKey.size()), entry.signature.data(),
                  static_cast<long>(entry.signature.size()), modulusBits, kRsaMd5);
}

int CheckLDAPConnection(const char** address, int* port) {
  long reason = 0;
  int rc = GetLDAPAddressAndPort(address, port, &reason);
  // Without any address setting this returns silently; a setting that is present but still yields
  // kLdapNotConfigured gets the status line below.
  if (rc == kLdapNotConfigured && Setting(kAddressSetting) == nullptr) return rc;
  LogMsg("LDAP Connection Status: ");
  if (rc == kLdapNotConfigured) {
    LogMsg("Connection configured as 'not required'.\n");
    return rc;
  }
  if (rc == kLdapSettingsUndefined) {
    LogMsg("LDAP environmental variables connection not defined\n");
    return rc;
  }
  if (rc != kOk) {
    LogMsg("Connection not possible. \n");
    LogFormat("                        Reason: LDAP address/port not obtained. rc=%i rsn=%d\n", rc,
              static_cast<int>(reason));
    return rc;
  }
  Session session;
  BindStep failed = BindStep::kConnect;
  rc = Connect(*address, *port, session, failed);
  // Binds as the writer, so this also tests the credentials, which the reader's anonymous bind
  // never needs.
  if (rc == kOk) rc = BindAsWriter(session.get(), failed);
  if (rc == kOk) {
    LogMsg("LDAP connection available\n");
    return kOk;
  }
  LogMsg("Connection not possible. \n");
  switch (failed) {
    case BindStep::kConnect:
      LogMsg("                        Reason: LDAP connection could not be opened\n");
      // Only a failed connect is given a code of its own; the other steps return the rc they
      // failed with.
      return kWriterOpenFailure;
    case BindStep::kStartTls:
      LogFormat("                        Reason: StartTLS refused by the server (PELORINE_LDAP_STARTTLS is YES). "
                "rc=%i\n",
                rc);
      return rc;
    case BindStep::kTls:
      LogMsg("                        Reason: TLS with the server failed: its certificate was not accepted "
             "(TLS_CACERT in ldap.conf), or the handshake failed\n");
      return rc;
    case BindStep::kCredentials:
      LogFormat("                        Reason: LDAP user ID/password lookup failed. rc=%i\n", rc);
      return rc;
    case BindStep::kBind:
      LogFormat("                        Reason: LDAP bind failed. rc=%i\n", rc);
      return rc;
  }
  return rc;
}

}  // namespace guard::directory

using namespace guard;
using namespace guard::directory;

// Each length is the buffer's capacity on entry and the value's size on success. With
// kOutputTooShort it becomes the size needed: a 294-byte key offered 200 bytes sets
// *PublicKeyDERLen to 294, and the caller can retry with a larger buffer.
extern "C" int ReadPublicKeyFromLDAP(const char* SubjectName, unsigned char* PublicKeyDER, int* PublicKeyDERLen,
                                     PLRPUBLICKEYATTRIBUTES* PKAttributes, unsigned char* AdminSignature,
                                     int* AdminSignatureLen, unsigned char* pelorineSubjectCertDER,
                                     int* pelorineSubjectCertDERLen) {
  // Negative lengths are refused here because they are cast to size_t below. The certificate
  // buffer alone may be null, and then only with length 0.
  if (SubjectName == nullptr || PublicKeyDER == nullptr || PublicKeyDERLen == nullptr || *PublicKeyDERLen < 0 ||
      PKAttributes == nullptr || AdminSignature == nullptr || AdminSignatureLen == nullptr ||
      *AdminSignatureLen < 0 || pelorineSubjectCertDERLen == nullptr || *pelorineSubjectCertDERLen < 0 ||
      (pelorineSubjectCertDER == nullptr && *pelorineSubjectCertDERLen > 0)) {
    return kInvalidParameters;
  }
  // An exception must not travel into a C caller.
  return protect::WithoutExceptions([&] {
    // Zeroes the whole capacity before the read, so a failed call leaves no old key, signature or
    // certificate behind; the lengths keep their values.
    Clear(PublicKeyDER, PublicKeyDERLen);
    Clear(AdminSignature, AdminSignatureLen);
    if (pelorineSubjectCertDER != nullptr) Clear(pelorineSubjectCertDER, pelorineSubjectCertDERLen);
    *PKAttributes = PLRPUBLICKEYATTRIBUTES{};
    const EntryRoom room{static_cast<size_t>(*PublicKeyDERLen), static_cast<size_t>(*pelorineSubjectCertDERLen)};
    DirectoryEntry entry;
    EntryRoom needed;
    int rc = ReadDirectoryEntry(SubjectName, room, entry, needed);
    if (rc == kOutputTooShort) {
      // Zero means that this value was not the one too long, so its length stays as the caller set
      // it.
      if (needed.publicKey != 0) *PublicKeyDERLen = static_cast<int>(needed.publicKey);
      if (needed.certificate != 0) *pelorineSubjectCertDERLen = static_cast<int>(needed.certificate);
    }
    if (rc != kOk) return rc;
    // EntryRoom has no field for the signature, so its size is checked only here, before anything
    // else is copied out.
    if (!CopyOut(entry.signature, AdminSignature, AdminSignatureLen)) return static_cast<int>(kLdapEntryUnauthenticated);
    // These two results can be ignored, since ReadDirectoryEntry was already given both capacities
    // as its limits. An entry without a certificate sets that length to 0.
    CopyOut(entry.publicKey, PublicKeyDER, PublicKeyDERLen);
    CopyOut(entry.certificate, pelorineSubjectCertDER, pelorineSubjectCertDERLen);
    *PKAttributes = entry.attributes;
    return static_cast<int>(kOk);
  });
}
