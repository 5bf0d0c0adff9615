// The certificate service of signed messages, installed as the default of
// protect/certembed.h when the library loads: embedding the signer's chain
// (EmbedCerts) and accepting a stranger through the chain its message
// carries (VerifySignatureUsingEmbeddedCerts).
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/area_lookup.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "keystore/user_id.h"
#include "core/wiped.h"
#include "pki/area_view.h"
#include "pki/cert_table.h"
#include "pki/chain.h"
#include "pki/mapping.h"
#include "pki/registration.h"
#include "pki/toolkit.h"
#include "protect/c_boundary.h"
#include "protect/certembed.h"
#include "protect/revocation.h"

namespace guard {
namespace {

constexpr const char* kFrequencySetting = "PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE";
constexpr const char* kChainSetting = "PELORINE_EMBED_CERT_CHAIN";

// embedFreq values.
constexpr int kAsAvailable = 1;
constexpr int kAlways = 2;
constexpr int kNever = 3;
// CERT_OPTIONS trust levels and the chain options they stand for.
constexpr int kOptionOne = 0;
constexpr int kOptionTrusted = 16;
constexpr int kOptionRoot = 32;
constexpr int kDebugOn = 1;
// The mapping attribute of the receiver's setting.
constexpr int kReceiversAttribute = 0;

struct Choice {
  int frequency = kNever;
  int trustLevel = kTrustItself;
  bool debug = false;
};

struct Keyword {
  const char* text;
  int value;
};

// The value of a setting by its exact, upper-case keyword; unset or empty
// gives the default.
int FromSetting(const char* name, std::initializer_list<Keyword> keywords, int fallback, int& value) {
  const char* setting = TvdGetEnv(name, nullptr, nullptr, nullptr, nullptr);
  if (setting == nullptr || *setting == '\0') {
    value = fallback;
    return kOk;
  }
  for (const Keyword& keyword : keywords) {
    if (std::strcmp(setting, keyword.text) == 0) {
      value = keyword.value;
      return kOk;
    }
  }
  LogFormat("Error: '%s' is not a valid setting for environment variable %s\n", setting, name);
  return kInvalidParameters;
}

int TrustLevelOfOption(int option, int& trustLevel) {
  switch (option) {
    case kOptionOne: trustLevel = kTrustItself; return kOk;
    case kOptionTrusted: trustLevel = kTrustAnyTrusted; return kOk;
    case kOptionRoot: trustLevel = kTrustRoots; return kOk;
    default: LogFormat("EmbedCerts: Internal error: '%x' is not a valid setting for trustLevel\n", option);
  }
  return kInvalidParameters;
}

// What to embed: the caller's options when they say anything, else the settings.
int Choose(const CERT_OPTIONS* options, Choice& choice) {
  choice.debug = options != nullptr && options->debug == kDebugOn;
  if (options != nullptr && (options->trustLevel != 0 || options->embedFreq != 0)) {
    if (options->embedFreq < kAsAvailable || options->embedFreq > kNever) {
      LogFormat("EmbedCerts: Internal error: '%x' is not a valid setting for embedFreq\n", options->embedFreq);
      return kInvalidParameters;
    }
    choice.frequency = options->embedFreq;
    return TrustLevelOfOption(options->trustLevel, choice.trustLevel);
  }
  const int rc = FromSetting(kFrequencySetting, {{"NEVER", kNever}, {"AS_AVAILABLE", kAsAvailable}, {"ALWAYS", kAlways}},
                             kNever, choice.frequency);
  if (rc != kOk) return rc;
  return FromSetting(kChainSetting,
                     {{"ONE", kTrustItself}, {"ROOT", kTrustRoots}, {"TRUSTED", kTrustAnyTrusted}}, kTrustItself,
                     choice.trustLevel);
}

// The signer's chain block into `buffer`: 0, 1030 with the size needed, or
// the failure that left nothing to embed.
int ChainOf(CERTC_CTX ctx, const char* user_id, int trustLevel, unsigned char* buffer, long& size, int& count) {
  unsigned char* certificates = buffer;
  unsigned char* table = nullptr;
  const int rc = GetCertificateChain(ctx, user_id, nullptr, trustLevel, kVerifyAll, &certificates, &size, &table,
                                     &count);
  // A chain that reaches no trust anchor is still what the signer has.
  return rc == kChainNotToTrustPoint ? kOk : rc;
}

int Embed(CERTC_CTX ctx, const CERT_OPTIONS* options, const char* user_id, unsigned char* buffer, long* bufLen,
          long* tableLen) {
  const long capacity = *bufLen;
  *bufLen = 0;
  *tableLen = 0;
  Choice choice;
  if (int rc = Choose(options, choice); rc != kOk) return rc;
  if (choice.frequency == kNever) return kOk;
  std::optional<CertificateArea> area;
  if (int rc = AreaLookup<CertificateArea>::Find(1, area); rc != kOk) return rc;
  long size = capacity;
  int count = 0;
  int rc = ChainOf(ctx, user_id, choice.trustLevel, buffer, size, count);
  if (rc == kOutputTooShort) {
    // The exact size needed, so that the signer can make room for it.
    *bufLen = size;
    return rc;
  }
  if (rc != kOk) {
    if (choice.frequency == kAlways || choice.debug) LogFormat("\nrc=%d from GetCertificateChain\n", rc);
    return choice.frequency == kAlways ? kCertificateRequired : kOk;
  }
  if (choice.debug) LogFormat("\nGetCertificateChain returned %d cert(s), len=%ld\n", count, size);
  const long table = count * static_cast<long>(kCertTableEntrySize);
  if (rc = CertTblToStrings(buffer, table); rc != kOk) return rc;
  // The revocation checker reads the table in the order the message carries it.
  rc = RevocationOutcome(Revocation().CheckEmbeddedChain(Bytes(buffer, static_cast<size_t>(table)),
                                                         Bytes(buffer + table, static_cast<size_t>(size - table))),
                         "Decryption", user_id);
  if (rc != kOk) return rc;
  *bufLen = size;
  *tableLen = table;
  return kOk;
}

// A user of that name who is no stranger: a local user, the administrator
// or a revoked user keeps the state the database gives it. A stranger's name
// must be a new user id (CheckNewUserId).
int CheckStranger(const char* signer) {
  DatabaseHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  Wiped<UREC> user;
  const int rc = RetrieveUserID(signer, *user, handle.get());
  if (rc == kUserNotFound) return CheckNewUserId(signer, handle.get());
  if (rc != kOk && rc != kUserRevoked) return rc;
  if (user->uType != kForeignUser) {
    LogFormat("VerifySignatureUsingEmbeddedCerts: <%s> is a local user; no certificate replaces its key.\n", signer);
    return kInvalidUpdateRequest;
  }
  return rc;
}

// Registers the embedded certificates of the validated path, issuers first,
// then the signer's certificate and the signer as a foreign user.
int RegisterSigner(CERTC_CTX ctx, CERT_OBJ leaf, LIST_OBJ embedded, LIST_OBJ path) {
  for (unsigned int i = pki::CountOf(path); i-- > 1;) {
    CERT_OBJ cert = pki::EntryOf(path, i);
    const Bytes der = pki::DerOf(cert);
    bool carried = false;
    for (unsigned int j = 0; j < pki::CountOf(embedded) && !carried; ++j)
      carried = std::ranges::equal(pki::DerOf(pki::EntryOf(embedded, j)), der);
    if (!carried) continue;
    if (int rc = RegisterCertificatesFrom(ctx, cert, 0, kIssuerCertificate, kReceiversAttribute, CERT_ORIGIN_MESSAGE);
        rc != kOk)
      return rc;
  }
  if (int rc = RegisterCertificatesFrom(ctx, leaf, 0, kUserCertificate, kReceiversAttribute, CERT_ORIGIN_MESSAGE);
      rc != kOk)
    return rc;
  const int rc = RegisterCertificateOwner(ctx, leaf, kReceiversAttribute);
  if (rc != kOk) LogFormat("VerifySignatureUsingEmbeddedCerts: rc = %d from BuildUserRecordFromCertBag.\n", rc);
  return rc;
}

int VerifyEmbedded(CERTC_CTX ctx, const char* signer, Bytes data, Bytes signature, int algorithm, int trustLevel,
                   int verifyLevel, Bytes area, size_t tableLen, Bytes hmac) {
  std::vector<EmbeddedCertificate> carried;
  if (int rc = ReadCertificateTable(area, tableLen, carried); rc != kOk) return rc;
  pki::CertObject leaf;
  pki::ListObject embedded, path;
  int rc = pki::NewList(embedded);
  if (rc == kOk) rc = pki::NewList(path);
  for (size_t i = 0; rc == kOk && i < carried.size(); ++i) {
    pki::CertObject cert;
    rc = pki::LoadCertificate(ctx, carried[i].der, cert);
    if (rc != kOk) {
      LogFormat("VerifySignatureUsingEmbeddedCerts: C_SetCertBER, cert #%d.  Error code = %ld\n",
                static_cast<int>(i), static_cast<long>(rc));
      return kEmbeddedCertsUnverified;
    }
    if (i == 0) {
      leaf = std::move(cert);
    } else {
      rc = C_AddCertToList(embedded.get(), cert.get());
    }
  }
  if (rc != kOk) return rc;
  if (rc = ValidatePath(ctx, leaf.get(), embedded.get(), trustLevel, verifyLevel, path.get(), nullptr, nullptr);
      rc != kOk) {
    LogFormat("VerifySignatureUsingEmbeddedCerts: certificate #0 not validated. Error code = %ld\n",
              static_cast<long>(rc));
    return kEmbeddedCertsUnverified;
  }
  if (rc = CheckMessageSigner(leaf.get()); rc != kOk) return rc;
  // The certificate must name the signer the trailer names, by the
  // receiver's own mapping attribute.
  DerivedName derived;
  if (rc = DeriveUserName(ctx, pki::DerOf(leaf.get()), kReceiversAttribute, derived); rc != kOk) return rc;
  if (derived.name != signer) {
    LogFormat("VerifySignatureUsingEmbeddedCerts: the certificate names <%s>, not the signer <%s>.\n",
              derived.name.c_str(), signer);
    return kNotSignedByUser;
  }
  CERT_FIELDS fields{};
  if (rc = C_GetCertFields(leaf.get(), &fields); rc != kOk) return rc;
  if (rc = CheckUserKey(pki::BytesOf(fields.publicKey)); rc != kOk) return rc;
  rc = VerifyWithPublicKey(signer, data, signature, static_cast<uint8_t>(algorithm), pki::BytesOf(fields.publicKey),
                           hmac);
  if (rc != kOk) {
    LogFormat("\nVerifySignatureUsingEmbeddedCerts: rc = %d from VerifySignatureUsingCertificate.\n", rc);
    return rc;
  }
  if (rc = CheckStranger(signer); rc != kOk) return rc;
  if (rc = RefuseAdministratorCertificate(ctx, leaf.get(), kReceiversAttribute); rc != kOk) return rc;
  // Asked about only now that its holder signed the message: a stranger
  // who merely carries someone's chain costs no responder exchange and
  // takes no room among the answers the process keeps. A revoked signer is
  // never registered.
  if (rc = RevocationOutcome(Revocation().CheckEmbeddedChain(area.first(tableLen), area.subspan(tableLen)),
                             "Decryption", signer);
      rc != kOk)
    return rc;
  return RegisterSigner(ctx, leaf.get(), embedded.get(), path.get());
}

class CertificateService final : public CertificateEmbedding {
 public:
  int EmbedCerts(CERTC_CTX ctx, const CERT_OPTIONS* options, const char* user_id, unsigned char* buffer,
                 long* bufLen, long* tableLen) override {
    if (bufLen == nullptr || tableLen == nullptr || user_id == nullptr || (buffer == nullptr && *bufLen > 0))
      return kInvalidParameters;
    return protect::WithoutExceptions([&] { return Embed(ctx, options, user_id, buffer, bufLen, tableLen); });
  }

  int VerifySignatureUsingEmbeddedCerts(CERTC_CTX ctx, const char* signer, Bytes data, Bytes signature,
                                        int signatureAlgorithm, int trustLevel, int verifyLevel,
                                        Bytes certificateArea, size_t certTblLen, Bytes hmac) override {
    if (ctx == nullptr) return kInvalidCertContext;
    if (signer == nullptr) return kInvalidParameters;
    return protect::WithoutExceptions([&] {
      return VerifyEmbedded(ctx, signer, data, signature, signatureAlgorithm, trustLevel, verifyLevel,
                            certificateArea, certTblLen, hmac);
    });
  }
};

CertificateService g_service;
[[maybe_unused]] const bool g_installed = (SetDefaultCertificateEmbedding(&g_service), true);

}  // namespace
}  // namespace guard
