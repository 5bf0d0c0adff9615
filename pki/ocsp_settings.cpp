/*
 * Turns the PELORINE_OCSP environment settings into one OCSP_OPTS: flag bits, setting texts, the
 * cache retention and a configured toolkit responder that checks are later asked through.
 * InitOcspOptions drives it: it resets the options, ReadSettings decides whether OCSP is on at
 * all, and ReadResponders then creates the responder and passes it through one reader per setting.
 * A reader that refuses its setting returns a status that ends the initialisation, and the
 * responder reaches the options only after the last reader has succeeded. A completed
 * initialisation is marked in ContinueFlag, so later calls with the same area reuse the result and
 * do not read the environment again. The small C functions at the end serve logging, upper-casing
 * and release for this code and for the request code.
 */
#include "pki/ocsp_settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/area_lookup.h"
#include "core/log.h"
#include "core/safe_open.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/unique_fd.h"
#include "pki/databases.h"
#include "pki/ocsp_dn.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/c_boundary.h"

namespace guard {
namespace {

constexpr const char* kCheckingSetting = "PELORINE_OCSP_REVOCATION_CHECKING";
constexpr const char* kScopeSetting = "PELORINE_OCSP_SCOPE";
constexpr const char* kRequestorSetting = "PELORINE_OCSP_REQUESTOR_CERT";
constexpr const char* kRequestorKeySetting = "PELORINE_OCSP_REQUESTOR_KEY";
constexpr const char* kResponseSetting = "PELORINE_OCSP_RESPONSE_CERT";
constexpr const char* kDestinationsSetting = "PELORINE_OCSP_TRANSPORT_DESTINATIONS";
constexpr const char* kProxiesSetting = "PELORINE_OCSP_TRANSPORT_PROXIES";
constexpr const char* kRetentionSetting = "PELORINE_OCSP_CACHE_RETENTION";
constexpr const char* kTimeoutSetting = "PELORINE_OCSP_TIMEOUT";
constexpr const char* kMaxAgeSetting = "PELORINE_OCSP_MAX_AGE";
constexpr const char* kRequireNonceSetting = "PELORINE_OCSP_REQUIRE_NONCE";

constexpr int kProfileValicert = 1;
constexpr int kProfileNone = -1;
// Five digits hold at most 99999, so strtol cannot overflow on a value that passed the length
// test. ReadMaxAge shares the limit, which works because kLongestMaxAge has five digits too.
constexpr size_t kMaxRetentionDigits = 5;
// ReadTimeout takes at most three characters before it converts, so raising this above 999 means
// widening that test as well.
constexpr long kMaxTimeout = 600;
constexpr long kLongestMaxAge = 86400;
// Far more than a PEM RSA key takes.
constexpr size_t kMaxKeyFile = 65536;

using Responder = std::unique_ptr<CertcOcspResponder, pki::ReleaseWith<OCSP_RESPONDER, C_DestroyOCSPResponder>>;

// What a failing step of a certificate setting logs.
struct CertificateSteps {
  const char* parse;
  const char* retrieve;
  const char* set;
};
constexpr CertificateSteps kRequestorSteps{"OCSPSrvInit:ParseDN REQUESTOR_CERT returned an error status.",
                                           "OCSPSrvInit:RetrieveCertificate for requestor error.",
                                           "OCSPSrvInit:Requestor certificate obj set error."};
constexpr CertificateSteps kResponderSteps{"OCSPSrvInit:ParseDN RESPONSE_CERT returned an error status.",
                                           "OCSPSrvInit:RetrieveCertificate for responder error.",
                                           "OCSPSrvInit:Responder certificate obj set error."};

// A null result means the setting is absent. The pointer is stored as it is in the options
// (pReqId, pRespId and the like), not copied here.
char* Read(const char* name) { return TvdGetEnv(name, nullptr, nullptr, nullptr, nullptr); }

// An absent value matches no keyword, so callers may test a setting before checking it for null.
// Blanks are not trimmed: "none" matches NONE, " none" does not.
bool Is(const char* value, const char* keyword) { return value != nullptr && strcasecmp(value, keyword) == 0; }

// Empty text counts as all digits, so callers must deal with an empty value themselves.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    // std::isdigit is undefined for negative values other than EOF, and a plain char above 0x7F
    // can be negative; hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// InitOcspOptions runs this on each call, ahead of its reuse test, so even reused options start
// with no object, list or URL left from an earlier call.
void ClearWorkingFields(CertificateArea& area) {
  area.reqCertObj = nullptr;
  area.respCertObj = nullptr;
  area.destList = nullptr;
  area.proxList = nullptr;
  area.ocspUrl = {};
  area.ocspCert = {};
}

// The keyword is compared on the raw setting, not on the folded copy. Scope keeps only eight
// characters, so a longer wrong value such as "GLOBAL-ALL" is cut to "GLOBAL-A" for display but
// still refused. The bits set here are what OcspCheckInForce reads later.
int ReadScope(OCSP_OPTS& opts) {
  const char* scope = Read(kScopeSetting);
  if (scope == nullptr) {
    opts.Flag |= kOcspScopeSet | kOcspScopeGlobal;
    OCSPFoldMem(reinterpret_cast<char*>(opts.Scope), "GLOBAL", sizeof opts.Scope - 1);
    return kOk;
  }
  OCSPFoldMem(reinterpret_cast<char*>(opts.Scope), scope, sizeof opts.Scope - 1);
  if (Is(scope, "GLOBAL")) {
    opts.Flag |= kOcspScopeSet | kOcspScopeGlobal;
  } else if (Is(scope, "CHANNEL")) {
    opts.Flag |= kOcspScopeSet | kOcspScopeChannel;
  } else {
    LogFormat("%s invalid, must be set to: %s, or %s\n", kScopeSetting, "CHANNEL", "GLOBAL");
    return kOcspSettingInvalid;
  }
  return kOk;
}

// A name as one line of text, for the log.
std::string NameText(const ITEM& der) {
  // An empty result stands for a name that cannot be shown; the callers only print it, so a bad
  // name never stops a check. On success the text is copied into the returned string before the
  // name object is released.
  NAME_OBJ made = nullptr;
  if (C_CreateNameObject(&made) != kOk) return {};
  pki::NameObject name(made);
  char* text = nullptr;
  if (C_SetNameBER(name.get(), der.data, der.len) != kOk || C_GetNameString(name.get(), &text) != kOk) return {};
  return text;
}

// Logs the certificates that could each be the one a setting names.
void LogCandidates(const char* setting, const char* dn, LIST_OBJ found) {
  LogFormat("%s \"%s\" names %u certificates registered by the administrator in PLRS.CERTS; none is used until all "
            "but one are removed:\n",
            setting, dn, pki::CountOf(found));
  for (unsigned int i = 0; i < pki::CountOf(found); ++i) {
    CERT_FIELDS fields{};
    // A certificate whose fields cannot be read gets no line, so fewer lines than the number in
    // the heading may follow.
    if (C_GetCertFields(pki::EntryOf(found, i), &fields) != kOk) continue;
    std::string serial;
    // Two hexadecimal digits and the terminating zero: the bytes 01 0A 7F are added one after
    // another and give "010A7F".
    char hex[3];
    for (unsigned int b = 0; b < fields.serialNumber.len; ++b) {
      std::snprintf(hex, sizeof hex, "%02X", fields.serialNumber.data[b]);
      serial += hex;
    }
    LogFormat("  %s, issued by %s, serial (DER) %s\n", NameText(fields.subjectName).c_str(),
              NameText(fields.issuerName).c_str(), serial.c_str());
  }
}

// The certificates of the untrusted database that the administrator
// registered under the setting's distinguished name, compared as X.509
// compares names; those that came with messages or from the directory are
// never among them. 1800 when there is none.
int CertificatesNamed(CERTC_CTX ctx, SERVICE db, const char* dn, const CertificateSteps& steps,
                      pki::ListObject& found) {
  // The setting's text becomes a name object, the object its DER, and the DER is the search key.
  // OCSPParseDN adds attributes in its own table order, so "cn=Resp,o=Org,c=US" and
  // "c=US,o=Org,cn=Resp" search for the same subject.
  pki::NameObject name;
  NAME_OBJ made = nullptr;
  int rc = OcspLogged(ctx, "OCSPSrvInit:C_CreateNameObject returned an error status.", C_CreateNameObject(&made));
  // The handle gets its owner before the status is tested, so it is released on every return
  // below.
  name.reset(made);
  if (rc != kOk) return rc;
  if (rc = OcspLogged(ctx, steps.parse, OCSPParseDN(ctx, dn, name.get())); rc != kOk) return rc;
  ITEM subject{};
  if (rc = OcspLogged(ctx, "OCSPSrvInit:C_GetNameDER() DN failed.", C_GetNameDER(name.get(), &subject.data, &subject.len));
      rc != kOk)
    return rc;
  if (rc = pki::NewList(found); rc != kOk) return rc;
  return OcspLogged(ctx, steps.retrieve, C_SelectCertBySubjectFrom(db, &subject, CERT_ORIGIN_ADMINISTRATOR, found.get()));
}

// The requestor's private key: a PEM file of this process's user (or root)
// that only its owner may read.
int ReadKeyFile(const char* path, crypto::SecureBuffer& pem) {
  const char* refusal = nullptr;
  // The checks that follow use fstat on the open descriptor, so they judge the very file that is
  // read, even if the path is made to name another one meanwhile.
  UniqueFd fd(OpenOwnedFile(path, O_RDONLY | O_CLOEXEC, 0, refusal));
  struct stat status {};
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
    char text[128];
    LogFormat("%s: %s cannot be read: %s.\n", kRequestorKeySetting, path,
              OpenFailureText(refusal, errno, text, sizeof text));
    return kOcspSettingInvalid;
  }
  // Any permission bit for group or others refuses the file: 0600 and 0400 pass, 0640 leaves 0040
  // and fails.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    LogFormat("%s: %s is open to its group or others; the key is not used (chmod 600 it).\n", kRequestorKeySetting,
              path);
    return kOcspSettingInvalid;
  }
  // The test for zero or less comes first, because a negative size cast to size_t would become a
  // huge number. The upper limit bounds the allocation below.
  if (status.st_size <= 0 || static_cast<size_t>(status.st_size) > kMaxKeyFile) {
    LogFormat("%s: %s holds no key.\n", kRequestorKeySetting, path);
    return kOcspSettingInvalid;
  }
  crypto::SecureBuffer read(static_cast<size_t>(status.st_size));
  size_t got = 0;
  // read may return fewer bytes than asked or be interrupted by a signal, so it is repeated until
  // the buffer is full. End of file or an error leaves got short, and a file that shrank after
  // fstat is refused below instead of being used in part.
  while (got < read.size()) {
    const ssize_t n = ::read(fd.get(), read.data() + got, read.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != read.size()) {
    LogFormat("%s: %s could not be read whole.\n", kRequestorKeySetting, path);
    return kOcspSettingInvalid;
  }
  // The caller's buffer changes only here, so every refusal above leaves it as it was.
  pem = std::move(read);
  return kOk;
}

// Requests are signed when a requestor certificate is named; its key comes
// from the key file setting.
int ReadRequestor(CERTC_CTX ctx, SERVICE db, OCSP_OPTS& opts, OCSP_RESPONDER responder) {
  // An absent setting and NONE both leave requests unsigned; only NONE is recorded in Flag2. With
  // a name given, the certificate, the key file and their match must all succeed, or the whole
  // initialisation fails rather than going on unsigned.
  opts.pReqId = Read(kRequestorSetting);
  if (opts.pReqId == nullptr) return kOk;
  if (Is(opts.pReqId, "NONE")) {
    opts.Flag2 |= kOcspRequestorNone;
    return kOk;
  }
  pki::ListObject named;
  if (int rc = CertificatesNamed(ctx, db, opts.pReqId, kRequestorSteps, named); rc != kOk) return rc;
  const char* keyFile = Read(kRequestorKeySetting);
  if (keyFile == nullptr || *keyFile == '\0') {
    LogFormat("%s must name the file of the private key of %s.\n", kRequestorKeySetting, kRequestorSetting);
    return kOcspSettingInvalid;
  }
  crypto::SecureBuffer pem;
  if (int rc = ReadKeyFile(keyFile, pem); rc != kOk) return rc;
  // Of several certificates of the name (a renewed one beside the old), the
  // one of the key.
  bool keyed = false;
  // The toolkit decides which certificate belongs to the key: each is offered with the same PEM
  // text, and the loop stops at the first one accepted. With an old and a renewed certificate
  // under one name, the old one fails and the renewed one sets keyed.
  for (unsigned int i = 0; i < pki::CountOf(named.get()) && !keyed; ++i)
    keyed = C_SetOCSPRequestor(responder, pki::EntryOf(named.get(), i), pem.data(),
                               static_cast<unsigned int>(pem.size())) == kOk;
  if (!keyed) {
    LogFormat("%s: %s holds no unencrypted private key of the requestor certificate.\n", kRequestorKeySetting,
              keyFile);
    return kOcspSettingInvalid;
  }
  opts.Flag2 |= kOcspRequestsSigned;
  return kOk;
}

// The certificates of the databases that may certify the responder's, up
// to a few levels above it: a delegated responder may be certified by an
// intermediate CA whose certificate is stored but not trusted. They are only
// offered: the responder must still validate to a trusted certificate.
int OfferIssuers(SERVICE db, CERT_OBJ responderCert, OCSP_RESPONDER responder) {
  // The search climbs one level per round. For a responder issued by B, itself issued by A, round
  // one adds the certificates named B and round two those named A; a self-issued A then ends the
  // climb. The limit also stops CAs that certify each other from being followed in circles.
  constexpr int kLevels = 4;
  constexpr unsigned int kMostOffered = 16;
  pki::ListObject offered;
  if (int rc = pki::NewList(offered); rc != kOk) return rc;
  std::vector<CERT_OBJ> level{responderCert};
  for (int depth = 0; depth < kLevels && !level.empty(); ++depth) {
    std::vector<CERT_OBJ> next;
    for (CERT_OBJ cert : level) {
      CERT_FIELDS fields{};
      // A self-issued certificate names itself as issuer, so looking further would only find the
      // same name again. One whose fields cannot be read is passed over without failing the
      // setting.
      if (C_GetCertFields(cert, &fields) != kOk || fields.selfIssued) continue;
      const unsigned int before = pki::CountOf(offered.get());
      const int rc = C_SelectCertBySubject(db, &fields.issuerName, offered.get());
      // Finding no issuer in the databases is normal, for instance when the issuer is simply not
      // stored; other failures end the initialisation.
      if (rc != kOk && rc != certs::StatusOf(certs::Fault::kNotFound)) return rc;
      // Results are appended to one list, so the entries from `before` on are those this search
      // added. Only entries among the first 16 are climbed from; later ones stay in the list and
      // are still offered.
      for (unsigned int i = before; i < pki::CountOf(offered.get()) && i < kMostOffered; ++i)
        next.push_back(pki::EntryOf(offered.get(), i));
    }
    level = std::move(next);
  }
  return C_AddOCSPResponderIntermediates(responder, offered.get());
}

// A responder delegated by a CA that does not say it need not be asked
// about (id-pkix-ocsp-nocheck) must have its own revocation checked: here
// that is by the CRL of its issuer the administrator registered, and the log
// says so, as a responder revoked without such a CRL would go unnoticed.
void ReportUncheckedResponder(CERTC_CTX ctx, OCSP_RESPONDER responder, CERT_OBJ chosen) {
  pki::CertObject cert;
  int delegated = 0, noCheck = 0;
  CERT_FIELDS fields{};
  // The certificate is read back from the responder to learn its two marks. The report only
  // informs: when something cannot be read, or no report is due, it returns silently and
  // ReadResponder goes on.
  if (pki::NewCertObject(ctx, cert) != kOk || C_GetOCSPResponderCert(responder, cert.get(), &delegated, &noCheck) != kOk ||
      delegated == 0 || noCheck != 0 || C_GetCertFields(chosen, &fields) != kOk)
    return;
  LogFormat("OCSPSrvInit: the responder certificate \"%s\" (issued by \"%s\") is delegated (OCSPSigning) "
            "without id-pkix-ocsp-nocheck: its own revocation is checked against the CRL of its issuer registered in "
            "PLRS.CERTS, and goes unnoticed without one.\n",
            NameText(fields.subjectName).c_str(), NameText(fields.issuerName).c_str());
}

// The responder is the one certificate the administrator registered under
// the setting's name: a look-alike that came with a message or from the
// directory is never taken, and when several could be meant none is.
int ReadResponder(CERTC_CTX ctx, SERVICE db, OCSP_OPTS& opts, OCSP_RESPONDER responder) {
  opts.pRespId = Read(kResponseSetting);
  pki::ListObject named;
  if (int rc = CertificatesNamed(ctx, db, opts.pRespId, kResponderSteps, named); rc != kOk) return rc;
  // A search without a result has already returned with its status, so this branch is about
  // several certificates. Unlike the requestor, whose key picks the right one, nothing here could
  // tell them apart.
  if (pki::CountOf(named.get()) != 1) {
    LogCandidates(kResponseSetting, opts.pRespId, named.get());
    return kOcspSettingInvalid;
  }
  CERT_OBJ chosen = pki::EntryOf(named.get(), 0);
  // The certificate is set first, because ReportUncheckedResponder reads it back from the
  // responder.
  if (int rc = OcspLogged(ctx, kResponderSteps.set, C_SetOCSPResponderCert(responder, chosen)); rc != kOk) return rc;
  if (int rc = OfferIssuers(db, chosen, responder); rc != kOk) return rc;
  ReportUncheckedResponder(ctx, responder, chosen);
  opts.Flag2 |= kOcspResponderLoaded;
  return kOk;
}

// Destination i is reached through proxy i; a destination without a proxy
// (none given, or an empty item) is reached directly.
int ReadTransport(CERTC_CTX ctx, OCSP_OPTS& opts, OCSP_RESPONDER responder) {
  opts.pTransDests = Read(kDestinationsSetting);
  opts.pTransProxs = Read(kProxiesSetting);
  if (opts.pTransDests != nullptr) opts.TransDestLen = static_cast<unsigned int>(std::strlen(opts.pTransDests));
  if (opts.pTransProxs != nullptr) opts.TransProxLen = static_cast<unsigned int>(std::strlen(opts.pTransProxs));
  if (opts.pTransDests == nullptr || Is(opts.pTransDests, "NONE")) return kOk;
  const std::vector<std::string_view> destinations = CommaItems(opts.pTransDests);
  std::vector<std::string_view> proxies;
  if (opts.pTransProxs != nullptr && !Is(opts.pTransProxs, "NONE")) proxies = CommaItems(opts.pTransProxs);
  for (size_t i = 0; i < destinations.size(); ++i) {
    // With three destinations and two proxies, the third destination gets an empty view of length
    // 0, which means direct.
    const std::string_view proxy = i < proxies.size() ? proxies[i] : std::string_view();
    // The items are pieces of the whole setting text and do not end in a zero byte, so each must
    // be passed with its length.
    const int rc = C_AddOCSPDestination(responder, destinations[i].data(),
                                        static_cast<unsigned int>(destinations[i].size()), proxy.data(),
                                        static_cast<unsigned int>(proxy.size()));
    if (rc != kOk) {
      OcspLogged(ctx, "OCSPSrvInit:AddItemToList for Dest failed.", rc);
      break;
    }
  }
  return kOk;
}

// Three outcomes: absent or NONE sets kOcspNoCaching and leaves lCacheRet at 0; up to five digits
// are taken as seconds, "3600" giving 3600; anything else is refused, including "-1", since a sign
// is not a digit. An empty value passes the digit test and counts as 0, which also means that no
// answers are kept.
int ReadRetention(OCSP_OPTS& opts) {
  opts.pCacheRet = Read(kRetentionSetting);
  if (opts.pCacheRet == nullptr || Is(opts.pCacheRet, "NONE")) {
    opts.Flag |= kOcspNoCaching;
    return kOk;
  }
  const std::string_view value = opts.pCacheRet;
  if (value.size() > kMaxRetentionDigits) {
    LogFormat("%s variable exceeds maximum length of %i.\n", kRetentionSetting, static_cast<int>(kMaxRetentionDigits));
    return kOcspSettingInvalid;
  }
  if (!AllDigits(value)) {
    LogFormat("%s variable setting invalid, must be numeric.\n", kRetentionSetting);
    return kOcspSettingInvalid;
  }
  opts.lCacheRet = value.empty() ? 0 : std::strtol(opts.pCacheRet, nullptr, 10);
  opts.Flag |= kOcspRetentionGiven;
  return kOk;
}

int ReadTimeout(OCSP_RESPONDER responder) {
  const char* value = Read(kTimeoutSetting);
  if (value == nullptr || *value == '\0') return kOk;
  const std::string_view text = value;
  // Zero marks unusable text, as it lies outside the allowed range anyway. "600" passes, "601" is
  // over the limit, and "0600" is refused for its four characters although its value would fit.
  const long seconds = text.size() <= 3 && AllDigits(text) ? std::strtol(value, nullptr, 10) : 0;
  if (seconds < 1 || seconds > kMaxTimeout) {
    LogFormat("%s invalid, must be a number of seconds from 1 to %ld.\n", kTimeoutSetting, kMaxTimeout);
    return kOcspSettingInvalid;
  }
  return C_SetOCSPTimeout(responder, static_cast<int>(seconds));
}

int ReadMaxAge(OCSP_RESPONDER responder) {
  const char* value = Read(kMaxAgeSetting);
  if (value == nullptr || *value == '\0') return kOk;
  const std::string_view text = value;
  // Here 0 is a valid age, so -1 marks unusable text instead. "86400" is accepted, "86401" is not.
  const long seconds = text.size() <= kMaxRetentionDigits && AllDigits(text) ? std::strtol(value, nullptr, 10) : -1;
  if (seconds < 0 || seconds > kLongestMaxAge) {
    LogFormat("%s invalid, must be a number of seconds from 0 to %ld.\n", kMaxAgeSetting, kLongestMaxAge);
    return kOcspSettingInvalid;
  }
  return C_SetOCSPMaxAge(responder, static_cast<int>(seconds));
}

// YES: only answers that return the request's nonce count; NO or unset:
// answers without it count for the maximum age.
int ReadNonceRequired(OCSP_RESPONDER responder) {
  const char* value = Read(kRequireNonceSetting);
  if (value == nullptr || *value == '\0' || Is(value, "NO")) return kOk;
  if (!Is(value, "YES")) {
    LogFormat("%s invalid, must be set to: %s or %s\n", kRequireNonceSetting, "YES", "NO");
    return kOcspSettingInvalid;
  }
  return C_SetOCSPNonceRequired(responder, 1);
}

// Gives the %s of LogFormat an empty string where a setting is absent, never a null pointer.
const char* Shown(const char* value) { return value != nullptr ? value : ""; }

// Settings with no field in the options are read from the environment again for display. The
// retention is shown as the number in force, so NONE appears as 0, and for the requestor key only
// the file's path is logged, not its content.
void LogSettings(const OCSP_OPTS& opts) {
  LogMsg("\nLumivar Secure OCSP Certificate Validation\n");
  LogMsg("Current OCSP Environment Settings:\n");
  LogFormat("%s: %s\n", kCheckingSetting, Shown(Read(kCheckingSetting)));
  LogFormat("%s: %s\n", kScopeSetting, reinterpret_cast<const char*>(opts.Scope));
  LogFormat("%s: %s\n", kRequestorSetting, Shown(opts.pReqId));
  LogFormat("%s: %s\n", kRequestorKeySetting, Shown(Read(kRequestorKeySetting)));
  LogFormat("%s: %s\n", kResponseSetting, Shown(opts.pRespId));
  LogFormat("%s: %s\n", kDestinationsSetting, Shown(opts.pTransDests));
  LogFormat("%s: %s\n", kProxiesSetting, Shown(opts.pTransProxs));
  LogFormat("%s: %li\n", kRetentionSetting, opts.lCacheRet);
  LogFormat("%s: %s\n", kTimeoutSetting, Shown(Read(kTimeoutSetting)));
  LogFormat("%s: %s\n", kMaxAgeSetting, Shown(Read(kMaxAgeSetting)));
  LogFormat("%s: %s\n", kRequireNonceSetting, Shown(Read(kRequireNonceSetting)));
  LogMsg("\nEnd of Current OCSP Environment Settings.\n");
}

// The settings past the revocation-checking switch, with OCSP on.
int ReadResponders(OCSP_OPTS& opts, CERTC_CTX ctx, bool showSettings) {
  // The scope is checked before any database is bound, so a wrong keyword fails early. The
  // remaining readers need the responder, or the database as well, which is why both are made
  // before them.
  if (int rc = ReadScope(opts); rc != kOk) return rc;
  SERVICE bound = nullptr;
  int rc = OcspLogged(ctx, "OCSPSrvInit:RegisterDefaultDBs returned an error status.", RegisterDefaultDBs(&ctx, &bound, 0));
  // The binding lasts only for this call: the requestor and responder certificates are looked up
  // through it, and it is released on return, after a failure too.
  pki::Binding db(bound);
  if (rc != kOk) return rc;
  OCSP_RESPONDER made = nullptr;
  rc = C_CreateOCSPResponder(&made);
  Responder responder(made);
  if (rc != kOk) return rc;
  if (rc = ReadRequestor(ctx, db.get(), opts, responder.get()); rc != kOk) return rc;
  if (rc = ReadResponder(ctx, db.get(), opts, responder.get()); rc != kOk) return rc;
  if (rc = ReadTransport(ctx, opts, responder.get()); rc != kOk) return rc;
  if (rc = ReadRetention(opts); rc != kOk) return rc;
  if (rc = ReadTimeout(responder.get()); rc != kOk) return rc;
  if (rc = ReadMaxAge(responder.get()); rc != kOk) return rc;
  if (rc = ReadNonceRequired(responder.get()); rc != kOk) return rc;
  if (showSettings) LogSettings(opts);
  // Ownership passes to the options, to be ended by ReleaseOCSPOpts. On each earlier return the
  // local owner destroys the responder, so failed options hold none.
  opts.responder = responder.release();
  return kOk;
}

int ReadSettings(OCSP_OPTS& opts, CERTC_CTX ctx, bool showSettings) {
  const char* checking = Read(kCheckingSetting);
  // Absent means OCSP is off and is a success: resp_profile stays 0 and no responder is made. NONE
  // has the same effect but is recorded as given, with profile -1.
  if (checking == nullptr) return kOk;
  // VALICERT has eight characters, so it fills Profile exactly, with the ninth byte for the
  // terminating zero.
  OCSPFoldMem(opts.Profile, checking, sizeof opts.Profile - 1);
  if (Is(checking, "NONE")) {
    opts.resp_profile = kProfileNone;
    opts.Flag |= kOcspSettingGiven;
    return kOk;
  }
  if (!Is(checking, "VALICERT")) {
    LogFormat("%s invalid, must be set to: %s or %s\n", kCheckingSetting, "VALICERT", "NONE");
    return kOcspSettingInvalid;
  }
  opts.resp_profile = kProfileValicert;
  opts.Flag |= kOcspSettingGiven;
  return ReadResponders(opts, ctx, showSettings);
}

}  // namespace

// The return value carries the failure; `reason` is only ever kOk or kOcspOptionsReused.
int InitOcspOptions(CertificateArea& area, CERTC_CTX ctx, int debugFlag, int* reason) {
  if (reason != nullptr) *reason = kOk;
  ClearWorkingFields(area);
  OCSP_OPTS& opts = area.OCSPOpts;
  if (area.cert_options.debug == 1 || debugFlag == 1) {
    opts.debugFlag = 1;
    LogMsg("OCSPSrvInit: Entered.\n");
  }
  if ((opts.ContinueFlag & kOcspInitialised) != 0) {
    if (reason != nullptr) *reason = kOcspOptionsReused;
    if (opts.debugFlag == 1) LogFormat("OCSPSrvInit: Reusing OCSPOpts: %p.\n", static_cast<void*>(&opts));
    return kOk;
  }
  // Reached for a new area or after an attempt that failed. The responder must be destroyed before
  // the next line clears its pointer, or nothing could release it any more.
  ReleaseOCSPOpts(&opts);
  opts = OCSP_OPTS{};
  opts.debugFlag = static_cast<char>(debugFlag & 0xff);
  std::memcpy(opts.eyecatch, "OCSO", sizeof opts.eyecatch);
  const int rc = ReadSettings(opts, ctx, debugFlag != 0);
  // Only success sets the mark, so after a failure the next call reads all settings afresh, and a
  // corrected environment then takes effect.
  if (rc == kOk) opts.ContinueFlag |= kOcspInitialised;
  return rc;
}

// Hands rc back unchanged, so a call can be wrapped in place and its status tested in the same
// statement. Success logs nothing.
int OcspLogged(CERTC_CTX ctx, const char* step, int rc) {
  if (rc != kOk) OCSPLogmsg(ctx, step, rc, 0, nullptr, nullptr);
  return rc;
}

// Global scope always applies; channel scope only when the area's own OCSPFlag also asks for it.
// With checking absent or NONE, ReadScope never runs, so neither scope bit is set and the answer
// is false.
bool OcspCheckInForce(const CertificateArea& area) {
  const unsigned char flag = area.OCSPOpts.Flag;
  return (flag & kOcspScopeGlobal) != 0 ||
         ((flag & kOcspScopeChannel) != 0 && (area.OCSPFlag & kOcspChannelAsked) != 0);
}

}  // namespace guard

using namespace guard;

extern "C" int OCSPSrvInit(int* ReasonCode, CERTC_CTX ctx, POCSP_OPTS* pOpts, int debugFlag) {
  if (ReasonCode != nullptr) *ReasonCode = kOk;
  std::optional<CertificateArea> area;
  if (int rc = AreaLookup<CertificateArea>::Find(1, area); rc != kOk) return rc;
  if (!area) return kNoThreadStorage;
  // The readers use strings and vectors that may throw, and no exception may pass through a C
  // interface.
  const int rc = protect::WithoutExceptions([&] { return InitOcspOptions(*area, ctx, debugFlag, ReasonCode); });
  if (rc == kOk && pOpts != nullptr) *pOpts = &area->OCSPOpts;
  return rc;
}

extern "C" void OCSPLogmsg(CERTC_CTX, const char* sLogmsg, int iStatus, int, const char*, const char*) {
  if (sLogmsg == nullptr) return;
  // For these two codes the message stands alone; others are followed by the number and its text
  // from ErrorMsg.
  if (iStatus == kOk || iStatus == kOcspInternalError) {
    LogFormat("%s\n", sLogmsg);
  } else {
    LogFormat("%s Status=%i:%s\n", sLogmsg, iStatus, ErrorMsg(iStatus));
  }
}

// Writes at most iFoldLen characters and then a zero byte, so sFolded needs room for iFoldLen + 1;
// callers pass sizeof - 1. A null source gives an empty string, and a longer one is cut.
extern "C" void OCSPFoldMem(char* sFolded, const char* sSource, int iFoldLen) {
  if (sFolded == nullptr) return;
  int i = 0;
  for (; sSource != nullptr && i < iFoldLen && sSource[i] != '\0'; ++i)
    sFolded[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(sSource[i])));
  sFolded[i] = '\0';
}

// Only the responder is owned by the options. The setting texts are pointers obtained from the
// environment lookup and are left alone.
extern "C" void ReleaseOCSPOpts(POCSP_OPTS pOpts) {
  if (pOpts != nullptr) C_DestroyOCSPResponder(&pOpts->responder);
}
